// The handles into a store: calls of its functions, and its memories, globals, tables and
// externs, each looked up by id in the store's entries.
#include <v8.h>

#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "wasm/store_impl.h"

namespace quorvane::wasm {

using detail::borrow;
using detail::from_v8;
using detail::inline_args;
using detail::Scope;
using detail::to_utf8;
using detail::to_v8;
using detail::v8_str;

namespace {
// Calls of a released instance's functions, out of the hot path.
[[gnu::noinline, gnu::cold]] Error released_function() { return Error::msg("the function's instance was released"); }
}  // namespace

// The reference points into the store's entry for this id, so it must not be held across anything
// that may instantiate into the store, a guest call included.
const FuncType& Func::type() const { return m_store->impl().externs[m_id]->func; }

Result<std::vector<Val>> Func::call(std::span<const Val> args) const {
    const FuncType& t = type();
    std::vector<Val> results(t.results.size());
    TRY(call(args, results));
    return results;
}

// Release, argument count and types, and result count and types are all settled before the guest
// runs, so a refused call has no side effects in the guest. If converting a later result fails,
// earlier slots of `results` have already been written.
Result<void> Func::call(std::span<const Val> args, std::span<Val> results) const {
    Store::Impl& impl = m_store->impl();
    const detail::ExternEntry& e = *impl.externs[m_id];
    if (e.object.IsEmpty()) return released_function();
    const FuncType& t = e.func;
    if (args.size() != t.params.size())
        return Error::msg("function {} called with {} arguments", t.to_string(), args.size());
    // No numeric conversion is made: an i64 value for an i32 parameter is an error, even when it
    // would fit.
    for (size_t i = 0; i < args.size(); ++i)
        if (val_type(args[i]) != t.params[i])
            return Error::msg("argument {} of function {} is {}", i, t.to_string(), val_type_name(val_type(args[i])));
    if (results.size() != t.results.size())
        return Error::msg("function {} has {} results, not {}", t.to_string(), t.results.size(), results.size());
    for (ValType r : t.results)
        if (!detail::host_type(r)) return Error::msg("function {} returns a reference, which the host cannot take", t.to_string());

    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    std::array<v8::Local<v8::Value>, inline_args> buf;
    std::vector<v8::Local<v8::Value>> heap;
    v8::Local<v8::Value>* argv = buf.data();
    if (args.size() > inline_args) {
        heap.resize(args.size());
        argv = heap.data();
    }
    for (size_t i = 0; i < args.size(); ++i) argv[i] = to_v8(iso, args[i]);
    auto fn = e.object.Get(iso).As<v8::Function>();
    auto ret = TRY(impl.guarded(s.ctx, [&] {
        return fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(args.size()), argv);
    }));
    // A host function the guest called may have instantiated into this store, which moves its
    // entries: the signature is looked up again.
    const FuncType& rt = impl.externs[m_id]->func;
    // V8 gives a single result as a bare value and several as an array in signature order, so the
    // two shapes are unpacked differently. With no results, `ret` is ignored.
    if (results.size() == 1) {
        results[0] = TRY(from_v8(s.ctx, ret, rt.results[0]));
    } else if (results.size() > 1) {
        if (!ret->IsArray()) return Error::msg("function {} returned no list of results", rt.to_string());
        auto array = ret.As<v8::Array>();
        for (size_t i = 0; i < results.size(); ++i) {
            v8::Local<v8::Value> item;
            if (!array->Get(s.ctx, static_cast<uint32_t>(i)).ToLocal(&item))
                return Error::msg("function {} returned too few results", rt.to_string());
            results[i] = TRY(from_v8(s.ctx, item, rt.results[i]));
        }
    }
    return ok();
}

namespace {
// A typed call with more arguments than the inline storage holds, through the checked path.
[[gnu::noinline]] Result<void> call_typed_wide(const Func& func, const detail::RawVal* args, detail::RawVal* result) {
    const FuncType& t = func.type();
    std::vector<Val> vals(t.params.size());
    for (size_t i = 0; i < vals.size(); ++i) {
        // The signature alone says which member of a raw value to read; the assignment then picks
        // the matching Val alternative, which Func::call checks against the same signature.
        switch (t.params[i]) {
            case ValType::I32: vals[i] = args[i].i32; break;
            case ValType::I64: vals[i] = args[i].i64; break;
            case ValType::F32: vals[i] = args[i].f32; break;
            default: vals[i] = args[i].f64; break;
        }
    }
    std::vector<Val> results(t.results.size());
    TRY(func.call(vals, results));
    if (result && !results.empty()) {
        // Here the alternative held by the Val picks the member to write. With a null `result` the
        // value is dropped, though Func::call has still converted it.
        switch (results[0].index()) {
            case 0: result->i32 = std::get<int32_t>(results[0]); break;
            case 1: result->i64 = std::get<int64_t>(results[0]); break;
            case 2: result->f32 = std::get<float>(results[0]); break;
            default: result->f64 = std::get<double>(results[0]); break;
        }
    }
    return ok();
}
}  // namespace

// The quick path for callers that already know the signature: `args` must hold a value for each
// parameter, in the member its type names, because neither count nor types are checked here.
// `result` may be null, and is left alone when the function returns nothing.
Result<void> Func::call_typed(const detail::RawVal* args, detail::RawVal* result) const {
    Store::Impl& impl = m_store->impl();
    const detail::ExternEntry& e = *impl.externs[m_id];
    if (e.object.IsEmpty()) [[unlikely]]
        return released_function();
    const FuncType& t = e.func;
    const size_t n = t.params.size();
    // `raw` below has room for inline_args handles and no more, so this test must come before it
    // is filled.
    if (n > inline_args) [[unlikely]]
        return call_typed_wide(*this, args, result);
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    // Handles are trivially destructible: storage filled in place spares zeroing all of it on
    // every call, which a small export would notice.
    using Arg = v8::Local<v8::Value>;
    static_assert(std::is_trivially_destructible_v<Arg>);
    // Only the first n slots are constructed, and only those are passed on by the count given to
    // Call; the trivial destructor asserted above lets them go without cleanup.
    alignas(Arg) unsigned char raw[sizeof(Arg) * inline_args];
    Arg* argv = reinterpret_cast<Arg*>(raw);
    for (size_t i = 0; i < n; ++i) {
        switch (t.params[i]) {
            case ValType::I32: new (&argv[i]) Arg(v8::Integer::New(iso, args[i].i32)); break;
            case ValType::I64: new (&argv[i]) Arg(v8::BigInt::New(iso, args[i].i64)); break;
            case ValType::F32: new (&argv[i]) Arg(v8::Number::New(iso, args[i].f32)); break;
            default: new (&argv[i]) Arg(v8::Number::New(iso, args[i].f64)); break;
        }
    }
    auto fn = borrow(e.object).As<v8::Function>();
    v8::Local<v8::Value> ret;
    if (impl.depth == 0 && impl.plain_outer_calls) [[likely]] {
        // The outermost call with nothing to watch or meter: only a failure needs more.
        Store::Impl::RunningStore running(impl);
        // depth is above zero while the guest runs, so a nested call_typed from a host function
        // takes the guarded branch. It is lowered before the outcome is examined, so the failure
        // path finds it back at zero.
        ++impl.depth;
        v8::TryCatch tc(iso);
        v8::MaybeLocal<v8::Value> maybe = fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(n), argv);
        --impl.depth;
        if (!maybe.ToLocal(&ret)) [[unlikely]]
            return impl.plain_call_failure(s.ctx, tc);
        // The call succeeded although a host error is on record, as can happen when the guest
        // catches what a host function threw. It is cleared so that it does not outlive this call.
        if (impl.host_error || !impl.host_exception.IsEmpty()) [[unlikely]]
            impl.clear_host_error();
    } else {
        ret = TRY(impl.guarded(s.ctx, [&] { return fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(n), argv); }));
    }
    if (!result) return ok();
    // As in Func::call: the guest's host functions may have moved the store's entries.
    const FuncType& rt = impl.externs[m_id]->func;
    if (!rt.results.empty() && !detail::unpack(iso, ret, rt.results[0], *result))
        return Error::msg("function {} returned no i64 value", rt.to_string());
    return ok();
}

namespace {
// The cast does not convert, so `id` must name a memory whose object is not empty. Callers test
// for release first and open a handle scope, which the returned local needs.
v8::Local<v8::WasmMemoryObject> memory_object(Store::Impl& impl, uint32_t id) {
    return impl.externs[id]->object.Get(impl.isolate).As<v8::WasmMemoryObject>();
}

// Enough of the isolate to read a memory's buffer: host functions read guest memory on most
// calls, from inside the guest's call, where the isolate is entered already.
struct BufferScope {
    explicit BufferScope(Store::Impl& impl) {
        // When this isolate is already current, a handle scope is enough. With another one
        // current, or none, the full Scope is opened, so memory can also be read from outside a
        // guest call.
        if (v8::Isolate::TryGetCurrent() == impl.isolate) handles.emplace(impl.isolate);
        else scope.emplace(impl);
    }
    std::optional<Scope> scope;
    std::optional<v8::HandleScope> handles;
};
}  // namespace

std::span<uint8_t> Memory::span() const {
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return {};  // a released instance's
    BufferScope scope(impl);
    auto buffer = memory_object(impl, m_id)->Buffer();
    // The pointer outlives the handles made here but not a growth of the memory, which may move or
    // detach the buffer; a fresh span is needed after that.
    return {static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength()};
}

// data() and size() each take their own span, so code needing both should call span() once and get
// a matching pair. For a released instance they give null and 0.
uint8_t* Memory::data() const { return span().data(); }
uint64_t Memory::size() const { return span().size(); }
uint64_t Memory::pages() const { return size() / wasm_page_bytes; }
std::optional<uint64_t> Memory::maximum_pages() const { return m_store->impl().externs[m_id]->max_pages; }

bool Memory::is_shared() const {
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return false;
    BufferScope scope(impl);
    return memory_object(impl, m_id)->Buffer()->IsSharedArrayBuffer();
}

// Grows through the JavaScript `grow` method of the memory object and returns the page count from
// before: growing 2 pages by 3 returns 2 and leaves 5. Spans taken earlier must not be used
// afterwards.
Result<uint64_t> Memory::grow(uint64_t delta) const {
    if (delta > max_memory_pages) return Error::msg("cannot grow memory by {} pages; the limit is {}", delta, max_memory_pages);
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return Error::msg("the memory's instance was released");
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    auto object = memory_object(impl, m_id);
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> grow, previous;
    v8::Local<v8::Value> argv[1] = {v8::Number::New(iso, static_cast<double>(delta))};
    // V8 throws when the memory cannot grow, for instance past its maximum; `tc` keeps the
    // exception from reaching the caller's JavaScript and supplies the text of the error.
    if (!object->Get(s.ctx, v8_str(iso, "grow")).ToLocal(&grow) || !grow->IsFunction() ||
        !grow.As<v8::Function>()->Call(s.ctx, object, 1, argv).ToLocal(&previous)) {
        std::string why = tc.HasCaught() ? to_utf8(iso, tc.Exception()) : "failed";
        return Error::msg("growing memory by {} pages: {}", delta, why);
    }
    return static_cast<uint64_t>(previous->NumberValue(s.ctx).FromMaybe(0));
}

const GlobalType& Global::type() const { return m_store->impl().externs[m_id]->global; }

Result<Val> Global::get() const {
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return Error::msg("the global's instance was released");
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    v8::Local<v8::Value> v;
    if (!impl.externs[m_id]->object.Get(impl.isolate)->Get(s.ctx, impl.core->value_key.Get(impl.isolate)).ToLocal(&v))
        return Error::msg("reading global: {}", tc.HasCaught() ? to_utf8(impl.isolate, tc.Exception()) : "failed");
    // A JavaScript number does not tell i32 from f32 or f64, so the declared type decides which
    // Val is made.
    return from_v8(s.ctx, v, type().type);
}

// Mutability and type are judged from the store's entry before V8 is entered. As with arguments,
// no conversion is made: an i64 global refuses an i32 value.
Result<void> Global::set(const Val& value) const {
    const GlobalType& t = type();
    if (!t.is_mutable) return Error::msg("global is immutable");
    if (val_type(value) != t.type)
        return Error::msg("global of type {} cannot take a {}", val_type_name(t.type), val_type_name(val_type(value)));
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return Error::msg("the global's instance was released");
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    if (impl.externs[m_id]->object.Get(impl.isolate)
            ->Set(s.ctx, impl.core->value_key.Get(impl.isolate), to_v8(impl.isolate, value))
            .IsNothing())
        return Error::msg("writing global: {}", tc.HasCaught() ? to_utf8(impl.isolate, tc.Exception()) : "failed");
    return ok();
}

// Failure has no channel of its own here: a released instance or a failed read gives 0, just as an
// empty table does.
uint64_t Table::size() const {
    Store::Impl& impl = m_store->impl();
    if (impl.externs[m_id]->object.IsEmpty()) return 0;
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    v8::Local<v8::Value> v;
    if (!impl.externs[m_id]->object.Get(impl.isolate)->Get(s.ctx, v8_str(impl.isolate, "length")).ToLocal(&v)) return 0;
    return static_cast<uint64_t>(v->NumberValue(s.ctx).FromMaybe(0));
}

namespace {
// Handles are built from the store pointer and the id alone, so this kind test is what keeps a
// table's id out of a Memory, whose methods cast the object without looking.
template <typename Handle>
std::optional<Handle> handle_if(ExternKind kind, ExternKind wanted, Store* store, uint32_t id) {
    if (kind != wanted) return std::nullopt;
    return Handle(store, id);
}
}  // namespace

std::optional<Func> Extern::func() const { return handle_if<Func>(m_kind, ExternKind::Func, m_store, m_id); }
std::optional<Memory> Extern::memory() const { return handle_if<Memory>(m_kind, ExternKind::Memory, m_store, m_id); }
std::optional<Global> Extern::global() const { return handle_if<Global>(m_kind, ExternKind::Global, m_store, m_id); }
std::optional<Table> Extern::table() const { return handle_if<Table>(m_kind, ExternKind::Table, m_store, m_id); }

// Accessors are dereferenced only in the case matching their kind, where they cannot be empty.
// Function and global text comes from the stored type and so survives release, while a released
// memory or table reads as 0 pages or elements.
std::string Extern::describe() const {
    switch (m_kind) {
        case ExternKind::Func: return fmt::format("function {}", func()->type().to_string());
        case ExternKind::Memory: return fmt::format("memory of {} pages", memory()->pages());
        case ExternKind::Global: {
            // The reference stays good although the optional from global() is gone by the next
            // statement, because type() refers to the store's entry and not to the handle.
            const auto& t = global()->type();
            return fmt::format("global {}{}", t.is_mutable ? "mut " : "", val_type_name(t.type));
        }
        case ExternKind::Table: return fmt::format("table of {} elements", table()->size());
        case ExternKind::Tag: return "tag";
    }
    return "unknown";
}

}  // namespace quorvane::wasm
