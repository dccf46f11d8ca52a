/*
 * Keeps import definitions keyed by module and name, and matches them against a module's imports
 * before handing over to detail::instantiate. Each define path ends in insert, which refuses a
 * pair already present, and instantiate reads the entries back through find after trying the
 * extras of that call. Host functions are checked by signature alone, while store objects must
 * belong to the target store and then pass mismatch. The first import that fails ends the call
 * with an error, so nothing is instantiated from a partly matched list.
 */
#include "wasm/linker.h"

#include "wasm/store_private.h"

namespace quorvane::wasm {

namespace {

std::string key_of(std::string_view module, std::string_view name) {
    std::string key;
    key.reserve(module.size() + name.size() + 1);
    // The NUL keeps the two names apart: without it ("a", "bc") and ("ab", "c") would both give
    // the key "abc".
    key.append(module).push_back('\0');
    key.append(name);
    return key;
}

std::string describe_import(const Import& imp) {
    switch (imp.kind) {
        case ExternKind::Func: return fmt::format("function {}", imp.func.to_string());
        case ExternKind::Memory:
            return imp.limits.max ? fmt::format("memory of {} to {} pages", imp.limits.min, *imp.limits.max)
                                  : fmt::format("memory of at least {} pages", imp.limits.min);
        case ExternKind::Global:
            return fmt::format("global {}{}", imp.global.is_mutable ? "mut " : "", val_type_name(imp.global.type));
        case ExternKind::Table: return fmt::format("table of at least {} elements", imp.limits.min);
        case ExternKind::Tag: return "tag";
    }
    // Reached only when the kind holds none of the values listed above.
    return "unknown";
}

// Gates host function signatures: a type outside these four is refused when the function is
// defined, not when a module imports it.
bool numeric(ValType t) { return t == ValType::I32 || t == ValType::I64 || t == ValType::F32 || t == ValType::F64; }

// Whether `ext` can satisfy `imp`; the reason when it cannot.
std::optional<std::string> mismatch(const Import& imp, const Extern& ext) {
    // Must come first: the cases below dereference func(), memory(), global() or table()
    // unchecked, relying on the kinds being equal.
    if (ext.kind() != imp.kind)
        return fmt::format("the module expects a {}, but the definition is a {}", describe_import(imp), ext.describe());
    switch (imp.kind) {
        case ExternKind::Func: {
            const FuncType& t = ext.func()->type();
            if (t != imp.func)
                return fmt::format("the module expects {}, but the definition is {}", imp.func.to_string(), t.to_string());
            return std::nullopt;
        }
        case ExternKind::Memory: {
            Memory m = *ext.memory();
            if (m.is_shared() != imp.limits.shared)
                return fmt::format("the module expects a {}shared memory", imp.limits.shared ? "" : "non-");
            if (m.pages() < imp.limits.min)
                return fmt::format("the module needs at least {} pages, the memory has {}", imp.limits.min, m.pages());
            // An import with a maximum needs a memory that is bounded at least as tightly. For a
            // maximum of 10 pages, a memory limited to 8 passes, while one limited to 16 or with
            // no limit is refused. An import without a maximum skips this test.
            if (imp.limits.max && (!m.maximum_pages() || *m.maximum_pages() > *imp.limits.max))
                return fmt::format("the module allows at most {} pages, the memory may grow to {}", *imp.limits.max,
                                   m.maximum_pages() ? fmt::format("{}", *m.maximum_pages()) : std::string("any size"));
            return std::nullopt;
        }
        case ExternKind::Global: {
            const GlobalType& g = ext.global()->type();
            if (g != imp.global) return fmt::format("the module expects {}, but the definition is {}", describe_import(imp), ext.describe());
            return std::nullopt;
        }
        case ExternKind::Table: {
            Table t = *ext.table();
            if (t.size() < imp.limits.min)
                return fmt::format("the module needs a table of at least {} elements, the table has {}", imp.limits.min, t.size());
            return std::nullopt;
        }
        // Refused even though the kinds agree, so a module that imports a tag cannot be
        // instantiated through the linker.
        case ExternKind::Tag: return std::string("tags cannot be imported");
    }
    return std::string("unknown kind");
}

}  // namespace

// ---- caller ----

std::optional<Memory> Caller::memory() const {
    if (auto m = detail::instance_memory(*m_store, m_instance)) return m;
    return m_store->shared_memory();
}

std::optional<Memory> Caller::own_memory() const { return detail::instance_memory(*m_store, m_instance); }

std::optional<Extern> Caller::get_export(std::string_view name) const { return instance().get_export(name); }

// ---- linker ----

Linker::Linker(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
Linker::~Linker() = default;
Linker::Linker(Linker&&) noexcept = default;
Linker& Linker::operator=(Linker&&) noexcept = default;

Result<void> Linker::insert(std::string_view module, std::string_view name, Definition def) {
    // try_emplace leaves an existing entry untouched, so the first definition stays in force when
    // a second one fails.
    auto [it, inserted] = m_definitions.try_emplace(key_of(module, name), std::move(def));
    if (!inserted) return Error::msg("import `{}::{}` is already defined", module, name);
    return ok();
}

const Linker::Definition* Linker::find(std::string_view module, std::string_view name) const {
    auto it = m_definitions.find(key_of(module, name));
    // The pointer refers into the map. Later inserts do not invalidate it, since unordered_map
    // keeps its elements in place when it rehashes.
    return it == m_definitions.end() ? nullptr : &it->second;
}

bool Linker::is_defined(std::string_view module, std::string_view name) const { return find(module, name) != nullptr; }

Result<void> Linker::define_host_func(std::string_view module, std::string_view name, FuncType type,
                                      HostCallback callback) {
    // With no raw body, calls to this function go through the callback and its Val spans.
    return define_typed_host_func(module, name, std::move(type), std::move(callback), nullptr, nullptr);
}

Result<void> Linker::define_typed_host_func(std::string_view module, std::string_view name, FuncType type,
                                            HostCallback callback, detail::RawHostCall raw,
                                            std::shared_ptr<void> raw_body) {
    for (ValType t : type.params)
        if (!numeric(t)) return Error::msg("host function `{}::{}` takes a {}, which the host cannot take", module, name, val_type_name(t));
    for (ValType t : type.results)
        if (!numeric(t)) return Error::msg("host function `{}::{}` returns a {}, which the host cannot give", module, name, val_type_name(t));
    // An empty std::function would throw when the guest called it, so it is turned into an error
    // here.
    if (!callback) return Error::msg("host function `{}::{}` has no body", module, name);
    // The typed path passes at most one result and no more arguments than it unpacks inline.
    if (type.results.size() > 1 || type.params.size() > detail::max_raw_args) raw = nullptr;
    // Held by shared pointer to const, so instantiations share one body with the linker. raw_body
    // owns what raw receives as its void pointer, and is dropped when raw was cleared: a function
    // with 17 parameters keeps only its callback, one with 16 can keep both.
    return insert(module, name,
                  std::make_shared<const HostFunc>(
                      HostFunc{std::move(type), std::move(callback), raw, raw ? std::move(raw_body) : nullptr}));
}

Result<void> Linker::define(std::string_view module, std::string_view name, const Extern& item) {
    // Only the engine is compared here; whether the item's store is the right one is known only
    // once instantiate is given a store.
    if (item.store().engine() != m_engine) return Error::msg("`{}::{}` belongs to a store of another engine", module, name);
    return insert(module, name, item);
}

Result<void> Linker::define_memory(std::string_view module, std::string_view name, const Memory& memory) {
    return define(module, name, Extern(memory));
}

Result<void> Linker::define_instance(std::string_view module, const Instance& instance) {
    // Stops at the first export that fails, for instance on a name already defined; the exports
    // before it stay defined.
    for (const auto& [name, ext] : instance.exports()) TRY(define(module, name, ext));
    return ok();
}

Result<Instance> Linker::instantiate(Store& store, const Module& module) const { return instantiate(store, module, {}); }

Result<Instance> Linker::instantiate(Store& store, const Module& module, std::span<const ExtraImport> extra) const {
    if (module.engine() != m_engine || store.engine() != m_engine)
        return Error::msg("the module, the store and the linker must share one engine");
    const auto& imports = module.info().imports;
    std::vector<detail::ImportDef> defs;
    defs.reserve(imports.size());
    // Gives def something to point at when an extra matches. It is overwritten by the next match,
    // so def must not be used beyond its own iteration.
    std::optional<Definition> given;
    for (const Import& imp : imports) {
        const Definition* def = nullptr;
        for (const ExtraImport& e : extra) {
            // The first matching extra wins and hides a linker definition of the same pair. Extras
            // that match no import are ignored.
            if (e.module == imp.module && e.name == imp.name) {
                given.emplace(e.item);
                def = &*given;
                break;
            }
        }
        if (!def) def = find(imp.module, imp.name);
        if (!def)
            return Error::msg("unknown import: `{}::{}` ({}) has not been defined", imp.module, imp.name, describe_import(imp));
        // A host function is tied to no store, so this branch has no store check.
        if (const auto* host = std::get_if<std::shared_ptr<const HostFunc>>(def)) {
            if (imp.kind != ExternKind::Func)
                return Error::msg("incompatible import type for `{}::{}`: the module expects a {}, but the definition is "
                                  "host function {}",
                                  imp.module, imp.name, describe_import(imp), (*host)->type.to_string());
            if ((*host)->type != imp.func)
                return Error::msg("incompatible import type for `{}::{}`: the module expects {}, but the host defines {}",
                                  imp.module, imp.name, imp.func.to_string(), (*host)->type.to_string());
            defs.emplace_back(*host);
        } else {
            const Extern& ext = std::get<Extern>(*def);
            // Compares identity, and before mismatch, which therefore queries only objects of the
            // store being instantiated into.
            if (&ext.store() != &store)
                return Error::msg("import `{}::{}` is defined by an object of another store", imp.module, imp.name);
            if (auto why = mismatch(imp, ext))
                return Error::msg("incompatible import type for `{}::{}`: {}", imp.module, imp.name, *why);
            defs.emplace_back(ext);
        }
    }
    // By now defs holds exactly one entry per import, in the order the module lists them.
    return detail::instantiate(store, module, defs);
}

}  // namespace quorvane::wasm
