/*
 * Answers lookups of a wasm instance's exports by name and narrows them to a function, memory or
 * global. An instance carries just a store pointer and an id, so its state is read from the
 * store's entry for that id at each call.
 */
#include "wasm/instance.h"

#include "wasm/store_private.h"

namespace quorvane::wasm {

std::optional<Extern> Instance::get_export(std::string_view name) const {
    return detail::instance_export(*m_store, m_id, name);
}

std::vector<std::pair<std::string, Extern>> Instance::exports() const {
    return detail::instance_exports(*m_store, m_id);
}

const Module* Instance::module() const { return detail::instance_module(*m_store, m_id); }

// Release empties the store's slot, so a null module marks the instance as gone.
bool Instance::released() const { return !detail::instance_module(*m_store, m_id); }

namespace {
template <typename T>
Result<T> export_of_kind(const Instance& instance, std::string_view name, ExternKind kind,
                         std::optional<T> (Extern::*get)() const) {
    auto ext = instance.get_export(name);
    // A released instance ends here too, since its lookup finds no entry.
    if (!ext) return Error::msg("export '{}' not found", name);
    auto value = ((*ext).*get)();
    if (!value)
        return Error::msg("export '{}' is a {}, not a {}", name, extern_kind_name(ext->kind()), extern_kind_name(kind));
    return *value;
}
}  // namespace

Result<Func> Instance::get_func(std::string_view name) const {
    return export_of_kind<Func>(*this, name, ExternKind::Func, &Extern::func);
}

Result<Memory> Instance::get_memory(std::string_view name) const {
    return export_of_kind<Memory>(*this, name, ExternKind::Memory, &Extern::memory);
}

Result<Global> Instance::get_global(std::string_view name) const {
    return export_of_kind<Global>(*this, name, ExternKind::Global, &Extern::global);
}

Result<void> Instance::check_type(std::string_view name, const Func& f, const FuncType& expected) const {
    // Signedness can't mismatch: int32_t and uint32_t in the expected signature both became i32 in
    // func_type_of.
    if (f.type() != expected)
        return Error::msg("type mismatch for export '{}': expected {}, found {}", name, expected.to_string(),
                          f.type().to_string());
    return ok();
}

}  // namespace quorvane::wasm
