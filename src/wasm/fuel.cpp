#include "wasm/fuel.h"

#include <cstring>
#include <limits>
#include <optional>

#include "wasm/module_reader.h"

namespace quorvane::wasm {

namespace {

// Nesting of blocks within one function body; V8's own limit on control depth is far lower in
// practice, and this keeps the rewriter's stack bounded on hostile input.
constexpr size_t max_block_depth = 100'000;
// Sizes the rewritten module may reach; a section size must fit a u32.
constexpr uint64_t max_section_bytes = std::numeric_limits<uint32_t>::max();
// V8's own limits on a br_table and on a function's local declarations.
constexpr uint64_t max_br_table_labels = 65'520;
constexpr uint64_t max_select_types = 1;
constexpr uint64_t max_local_groups = 50'000;
constexpr uint64_t max_function_bodies = 1'000'000;

constexpr uint8_t section_custom = 0;
constexpr uint8_t section_global = 6;
constexpr uint8_t section_export = 7;
constexpr uint8_t section_code = 10;

void put_u(std::vector<uint8_t>& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

void put_s(std::vector<uint8_t>& out, int64_t v) {
    while (true) {
        uint8_t b = v & 0x7F;
        v >>= 7;  // arithmetic: the sign is kept
        bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
        if (!done) b |= 0x80;
        out.push_back(b);
        if (done) return;
    }
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Result<void> put_section(std::vector<uint8_t>& out, uint8_t id, std::span<const uint8_t> payload) {
    if (payload.size() > max_section_bytes)
        return Error::msg("the rewritten {} section would be {} bytes; the limit is {}", section_name(id),
                          payload.size(), max_section_bytes);
    out.push_back(id);
    put_u(out, payload.size());
    put_bytes(out, payload);
    return ok();
}

// The check run at a function entry and at each loop header of a function that keeps no local
// copy of the counter: charge `cost`, trap once the counter is below zero.
void put_charge(std::vector<uint8_t>& out, uint32_t counter, uint64_t cost) {
    out.push_back(0x23);  // global.get
    put_u(out, counter);
    out.push_back(0x42);  // i64.const
    put_s(out, static_cast<int64_t>(cost));
    out.push_back(0x7D);  // i64.sub
    out.push_back(0x24);  // global.set
    put_u(out, counter);
    out.push_back(0x23);
    put_u(out, counter);
    out.push_back(0x42);
    out.push_back(0x00);  // i64.const 0
    out.push_back(0x53);  // i64.lt_s
    out.push_back(0x04);  // if
    out.push_back(0x40);  // (no result)
    out.push_back(0x00);  // unreachable
    out.push_back(0x0B);  // end
}

// The same check on the function's local copy: the counter stays in a register through a loop
// instead of going to memory and back on every iteration. Running out writes the copy back, so
// the store finds the counter below zero.
void put_local_charge(std::vector<uint8_t>& out, uint32_t counter, uint32_t local, uint64_t cost) {
    out.push_back(0x20);  // local.get
    put_u(out, local);
    out.push_back(0x42);  // i64.const
    put_s(out, static_cast<int64_t>(cost));
    out.push_back(0x7D);  // i64.sub
    out.push_back(0x22);  // local.tee
    put_u(out, local);
    out.push_back(0x42);
    out.push_back(0x00);  // i64.const 0
    out.push_back(0x53);  // i64.lt_s
    out.push_back(0x04);  // if
    out.push_back(0x40);  // (no result)
    out.push_back(0x20);
    put_u(out, local);
    out.push_back(0x24);  // global.set
    put_u(out, counter);
    out.push_back(0x00);  // unreachable
    out.push_back(0x0B);  // end
}

// local.get L; global.set counter: the copy becomes the counter.
void put_write_back(std::vector<uint8_t>& out, uint32_t counter, uint32_t local) {
    out.push_back(0x20);
    put_u(out, local);
    out.push_back(0x24);
    put_u(out, counter);
}

// global.get counter; local.set L: the copy starts from the counter.
void put_reload(std::vector<uint8_t>& out, uint32_t counter, uint32_t local) {
    out.push_back(0x23);
    put_u(out, counter);
    out.push_back(0x21);  // local.set
    put_u(out, local);
}

Result<void> skip_block_type(ByteReader& r) {
    size_t at = r.offset();
    int64_t t = TRY(r.s33());
    // Negative values are the one-byte forms (empty, value types); the others are type indices.
    if (t < 0) {
        switch (t) {
            case -0x40: case -0x01: case -0x02: case -0x03: case -0x04: case -0x05: case -0x10: case -0x11:
                return ok();
            default:
                return Error::msg("unsupported block type at byte {}", at);
        }
    }
    return ok();
}

Result<void> skip_memarg(ByteReader& r) {
    uint32_t align = TRY(r.u32());
    if (align & 0x40) TRY(r.u32());  // memory index
    TRY(r.u64());                    // offset, 64-bit for memory64
    return ok();
}

Result<void> skip_u32s(ByteReader& r, int n) {
    for (int i = 0; i < n; ++i) TRY(r.u32());
    return ok();
}

Result<void> skip_0xfc(ByteReader& r, size_t at) {
    uint32_t sub = TRY(r.u32());
    if (sub <= 7) return ok();  // saturating truncations
    switch (sub) {
        case 8: case 10: case 12: case 14: return skip_u32s(r, 2);  // memory.init/copy, table.init/copy
        case 9: case 11: case 13: case 15: case 16: case 17: return skip_u32s(r, 1);
        default: return Error::msg("unknown opcode 0xfc {} at byte {}", sub, at);
    }
}

// Opcodes the SIMD encoding leaves unassigned.
bool simd_gap(uint32_t sub) {
    switch (sub) {
        case 0x9A: case 0xA2: case 0xA5: case 0xA6: case 0xAF: case 0xB0: case 0xB2: case 0xB3: case 0xB4:
        case 0xBB: case 0xC2: case 0xC5: case 0xC6: case 0xCF: case 0xD0: case 0xD2: case 0xD3: case 0xD4:
        case 0xE2: case 0xEE:
            return true;
        default:
            return false;
    }
}

Result<void> skip_0xfd(ByteReader& r, size_t at) {
    uint32_t sub = TRY(r.u32());
    if (sub <= 11 || sub == 92 || sub == 93) return skip_memarg(r);
    if (sub == 12 || sub == 13) return r.skip(16);     // v128.const, i8x16.shuffle
    if (sub >= 21 && sub <= 34) return r.skip(1);      // lane index
    if (sub >= 84 && sub <= 91) {                      // load/store lane
        TRY(skip_memarg(r));
        return r.skip(1);
    }
    if (sub > 0xFF || simd_gap(sub)) return Error::msg("unknown opcode 0xfd {} at byte {}", sub, at);
    return ok();
}

Result<void> skip_0xfe(ByteReader& r, size_t at) {
    uint32_t sub = TRY(r.u32());
    if (sub == 3) {  // atomic.fence
        size_t flag_at = r.offset();
        if (uint8_t flags = TRY(r.u8()); flags != 0)
            return Error::msg("atomic.fence flags 0x{:02x} at byte {}", flags, flag_at);
        return ok();
    }
    if (sub <= 2 || (sub >= 0x10 && sub <= 0x4E)) return skip_memarg(r);
    return Error::msg("unknown opcode 0xfe {} at byte {}", sub, at);
}

// What goes into a function body, and where.
enum class Edit : uint8_t {
    Charge,     // the charge of `region`: at the function's first instruction and at loop headers
    WriteBack,  // before whatever leaves the function or lets other code see the counter
    Reload,     // at entry, after a call returns and where a catch begins: others may have charged it
};

struct Insertion {
    size_t at = 0;  // offset in the module
    Edit edit = Edit::Charge;
    size_t region = 0;
};

struct BodyPlan {
    std::vector<uint64_t> costs;  // per region: instructions that run once each time it is entered
    std::vector<Insertion> insertions;  // in offset order; at one offset, in the order they apply
};

// Decodes one function body's instructions, splitting them into the function's top level and
// one region per loop body, and finds where the counter's local copy must meet the counter:
// calls, returns, throws, branches to the function's own label, its final end, and catches.
Result<BodyPlan> plan_body(ByteReader& r) {
    BodyPlan plan;
    plan.costs.push_back(0);
    plan.insertions.push_back({r.offset(), Edit::Reload, 0});
    plan.insertions.push_back({r.offset(), Edit::Charge, 0});
    std::vector<size_t> frames = {0};  // for each open block, the region its body counts in
    // A branch whose label is the function's own leaves the function.
    auto leaves = [&](uint32_t label) { return label == frames.size() - 1; };
    while (true) {
        if (r.at_end()) return Error::msg("function body ends without its final end at byte {}", r.offset());
        size_t at = r.offset();
        uint8_t op = TRY(r.u8());
        plan.costs[frames.back()] += 1;
        switch (op) {
            case 0x02: case 0x04: case 0x06:  // block, if, try
                TRY(skip_block_type(r));
                if (frames.size() >= max_block_depth)
                    return Error::msg("blocks nested deeper than {} at byte {}", max_block_depth, at);
                frames.push_back(frames.back());
                break;
            case 0x03:  // loop: its body is entered again on every iteration
                TRY(skip_block_type(r));
                if (frames.size() >= max_block_depth)
                    return Error::msg("blocks nested deeper than {} at byte {}", max_block_depth, at);
                plan.costs.push_back(0);
                plan.insertions.push_back({r.offset(), Edit::Charge, plan.costs.size() - 1});
                frames.push_back(plan.costs.size() - 1);
                break;
            case 0x0B:  // end
            case 0x18:  // delegate
                if (op == 0x18) TRY(r.u32());
                if (frames.size() == 1) plan.insertions.push_back({at, Edit::WriteBack, 0});
                frames.pop_back();
                if (frames.empty()) {
                    if (!r.at_end())
                        return Error::msg("{} bytes follow the end of the function body at byte {}", r.remaining(),
                                          r.offset());
                    return plan;
                }
                break;
            case 0x0F:  // return
            case 0x09:  // rethrow
                if (op == 0x09) TRY(r.u32());
                plan.insertions.push_back({at, Edit::WriteBack, 0});
                break;
            case 0x08:  // throw
            case 0x12:  // return_call
                TRY(r.u32());
                plan.insertions.push_back({at, Edit::WriteBack, 0});
                break;
            case 0x13:  // return_call_indirect
                TRY(skip_u32s(r, 2));
                plan.insertions.push_back({at, Edit::WriteBack, 0});
                break;
            case 0x10:  // call
                TRY(r.u32());
                plan.insertions.push_back({at, Edit::WriteBack, 0});
                plan.insertions.push_back({r.offset(), Edit::Reload, 0});
                break;
            case 0x11:  // call_indirect
                TRY(skip_u32s(r, 2));
                plan.insertions.push_back({at, Edit::WriteBack, 0});
                plan.insertions.push_back({r.offset(), Edit::Reload, 0});
                break;
            case 0x07:  // catch
                TRY(r.u32());
                plan.insertions.push_back({r.offset(), Edit::Reload, 0});
                break;
            case 0x19:  // catch_all
                plan.insertions.push_back({r.offset(), Edit::Reload, 0});
                break;
            case 0x0C: case 0x0D:  // br, br_if
                if (leaves(TRY(r.u32()))) plan.insertions.push_back({at, Edit::WriteBack, 0});
                break;
            case 0x0E: {  // br_table
                uint32_t n = TRY(r.count("br_table labels", 1, max_br_table_labels));
                bool out = false;
                for (uint32_t i = 0; i <= n; ++i) out = leaves(TRY(r.u32())) || out;  // the labels, then the default
                if (out) plan.insertions.push_back({at, Edit::WriteBack, 0});
                break;
            }
            case 0x00: case 0x01: case 0x05: case 0x1A: case 0x1B: case 0xD1:
                break;
            case 0x20: case 0x21: case 0x22: case 0x23: case 0x24:
            case 0x25: case 0x26:             // table.get, table.set
            case 0x3F: case 0x40:             // memory.size, memory.grow
            case 0xD2:                        // ref.func
                TRY(r.u32());
                break;
            case 0x1C: {  // select t*
                uint32_t n = TRY(r.count("select types", 1, max_select_types));
                TRY(r.skip(n));
                break;
            }
            case 0x41: TRY(r.s32()); break;
            case 0x42: TRY(r.s64()); break;
            case 0x43: TRY(r.skip(4)); break;
            case 0x44: TRY(r.skip(8)); break;
            case 0xD0: TRY(r.s33()); break;  // ref.null heap type
            case 0xFC: TRY(skip_0xfc(r, at)); break;
            case 0xFD: TRY(skip_0xfd(r, at)); break;
            case 0xFE: TRY(skip_0xfe(r, at)); break;
            default:
                if (op >= 0x28 && op <= 0x3E) {
                    TRY(skip_memarg(r));
                } else if (op >= 0x45 && op <= 0xC4) {
                    // numeric instructions, sign extension included, have no immediates
                } else {
                    return Error::msg("unknown opcode 0x{:02x} at byte {}", op, at);
                }
        }
    }
}

// V8's limit on a function's locals, parameters included.
constexpr uint64_t max_function_locals = 50'000;

// Rewrites the code section. Each function keeps the counter in an i64 local of its own, added
// after its other locals: loaded at entry and after every call and catch, charged at entry and
// at loop headers, and written back before calls, returns, throws, branches out of the function
// and its end. A trap of the guest's own (a bad memory access) can leave the counter above what
// was used since the last write-back. A function with no room for another local charges the
// counter itself.
Result<std::vector<uint8_t>> rewrite_code(ByteReader& r, std::span<const uint8_t> module, const ModuleInfo& info,
                                          uint32_t counter) {
    std::vector<uint8_t> out;
    uint32_t n = TRY(r.count("function bodies", 1, max_function_bodies));
    if (n != info.function_types.size())
        return Error::msg("{} function bodies for {} declared functions", n, info.function_types.size());
    put_u(out, n);
    std::vector<uint8_t> body;
    for (uint32_t i = 0; i < n; ++i) {
        size_t body_at = r.offset();
        uint32_t size = TRY(r.u32());
        ByteReader b = TRY_CTX(r.sub(size), "body {} at byte {}", i, body_at);
        size_t start = b.offset();
        uint32_t groups = TRY_CTX(b.count("local groups", 2, max_local_groups),
                                  "body {} at byte {}", i, body_at);
        const size_t groups_at = b.offset();
        uint64_t locals = 0;
        for (uint32_t g = 0; g < groups; ++g) {
            locals += TRY_CTX(b.u32(), "body {} at byte {}", i, body_at);
            TRY_CTX(b.skip(1), "body {} at byte {}", i, body_at);
        }
        const uint32_t type = info.function_types[i];
        if (type >= info.types.size()) return Error::msg("body {} has type {}, out of range", i, type);
        locals += info.types[type].params.size();
        const size_t code_at = b.offset();
        size_t end = b.offset() + b.remaining();
        auto plan = TRY_CTX(plan_body(b), "body {} at byte {}", i, body_at);
        const bool keeps_copy = locals < max_function_locals && groups < max_local_groups;
        const uint32_t copy = static_cast<uint32_t>(locals);

        body.clear();
        size_t copied = start;
        if (keeps_copy) {
            put_u(body, groups + 1);
            put_bytes(body, module.subspan(groups_at, code_at - groups_at));
            body.push_back(0x01);  // one more local: the counter's copy
            body.push_back(0x7E);  // i64
            copied = code_at;
        }
        for (const auto& ins : plan.insertions) {
            put_bytes(body, module.subspan(copied, ins.at - copied));
            copied = ins.at;
            const uint64_t cost = plan.costs[ins.region];
            if (!keeps_copy) {
                if (ins.edit == Edit::Charge) put_charge(body, counter, cost);
                continue;
            }
            switch (ins.edit) {
                case Edit::Charge: put_local_charge(body, counter, copy, cost); break;
                case Edit::WriteBack: put_write_back(body, counter, copy); break;
                case Edit::Reload: put_reload(body, counter, copy); break;
            }
        }
        put_bytes(body, module.subspan(copied, end - copied));
        if (body.size() > max_section_bytes)
            return Error::msg("rewritten body {} would be {} bytes", i, body.size());
        put_u(out, body.size());
        put_bytes(out, body);
    }
    return out;
}

struct Section {
    uint8_t id = 0;
    std::span<const uint8_t> raw;      // id, size and payload as they were
    size_t payload_at = 0;
    uint32_t payload_size = 0;
};

Result<std::vector<Section>> split_sections(std::span<const uint8_t> bytes) {
    std::vector<Section> sections;
    ByteReader r(bytes);
    TRY(r.skip(8));
    while (!r.at_end()) {
        size_t at = r.offset();
        Section s;
        s.id = TRY(r.u8());
        s.payload_size = TRY(r.u32());
        s.payload_at = r.offset();
        TRY_CTX(r.skip(s.payload_size), "{} section at byte {}", section_name(s.id), at);
        s.raw = bytes.subspan(at, r.offset() - at);
        sections.push_back(s);
    }
    return sections;
}

// A section's payload with `extra` appended to its vector: the count goes up by one, the
// entries stay as they were.
Result<std::vector<uint8_t>> append_entry(std::span<const uint8_t> module, const Section* s,
                                          std::span<const uint8_t> extra) {
    std::vector<uint8_t> out;
    if (!s) {
        put_u(out, 1);
        put_bytes(out, extra);
        return out;
    }
    ByteReader r(module);
    TRY(r.skip(s->payload_at));
    uint32_t n = TRY(r.u32());
    if (n == std::numeric_limits<uint32_t>::max())
        return Error::msg("the {} section is full", section_name(s->id));
    size_t end = s->payload_at + s->payload_size;
    if (r.offset() > end) return Error::msg("the {} section is shorter than its count", section_name(s->id));
    put_u(out, uint64_t{n} + 1);
    put_bytes(out, module.subspan(r.offset(), end - r.offset()));
    put_bytes(out, extra);
    return out;
}

}  // namespace

bool has_fuel_metering(std::span<const uint8_t> module_bytes) {
    auto info = read_module(module_bytes);
    if (!info.ok()) return false;
    const Export* e = info->find_export(fuel_export_name);
    return e && e->kind == ExternKind::Global;
}

Result<std::vector<uint8_t>> add_fuel_metering(std::span<const uint8_t> module_bytes) {
    auto info = TRY(read_module(module_bytes));
    // A second counter would need a second export of the same name, which no engine accepts.
    if (info.find_export(fuel_export_name))
        return Error::msg("module already exports \"{}\"", fuel_export_name);
    uint64_t counter64 = uint64_t{info.imported_globals} + info.globals.size();
    if (counter64 >= std::numeric_limits<uint32_t>::max()) return Error::msg("module has too many globals");
    uint32_t counter = static_cast<uint32_t>(counter64);

    auto sections = TRY(split_sections(module_bytes));
    const Section* globals = nullptr;
    const Section* exports = nullptr;
    for (const auto& s : sections) {
        if (s.id == section_global) globals = &s;
        if (s.id == section_export) exports = &s;
    }

    std::vector<uint8_t> global_entry = {0x7E, 0x01, 0x42};  // (mut i64) = i64.const INT64_MAX
    put_s(global_entry, std::numeric_limits<int64_t>::max());
    global_entry.push_back(0x0B);
    std::vector<uint8_t> export_entry;
    put_u(export_entry, fuel_export_name.size());
    export_entry.insert(export_entry.end(), fuel_export_name.begin(), fuel_export_name.end());
    export_entry.push_back(static_cast<uint8_t>(ExternKind::Global));
    put_u(export_entry, counter);

    auto global_payload = TRY_CTX(append_entry(module_bytes, globals, global_entry), "global section");
    auto export_payload = TRY_CTX(append_entry(module_bytes, exports, export_entry), "export section");

    std::vector<uint8_t> out;
    out.reserve(module_bytes.size() + module_bytes.size() / 4 + 64);
    put_bytes(out, module_bytes.first(8));
    bool globals_done = false, exports_done = false;
    auto place_before = [&](int rank) -> Result<void> {
        if (!globals_done && rank > section_rank(section_global)) {
            TRY(put_section(out, section_global, global_payload));
            globals_done = true;
        }
        if (!exports_done && rank > section_rank(section_export)) {
            TRY(put_section(out, section_export, export_payload));
            exports_done = true;
        }
        return ok();
    };
    for (const auto& s : sections) {
        if (s.id != section_custom) TRY(place_before(section_rank(s.id)));
        if (s.id == section_global) {
            TRY(put_section(out, section_global, global_payload));
            globals_done = true;
        } else if (s.id == section_export) {
            TRY(put_section(out, section_export, export_payload));
            exports_done = true;
        } else if (s.id == section_code) {
            ByteReader r(module_bytes);
            TRY(r.skip(s.payload_at));
            ByteReader payload = TRY(r.sub(s.payload_size));
            auto code = TRY_CTX(rewrite_code(payload, module_bytes, info, counter), "code section at byte {}",
                                s.payload_at);
            TRY(put_section(out, section_code, code));
        } else {
            put_bytes(out, s.raw);
        }
    }
    TRY(place_before(std::numeric_limits<int>::max()));
    return out;
}

}  // namespace quorvane::wasm
