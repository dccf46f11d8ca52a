/*
 * Sends glyph drawing requests to a helper process and turns its replies into pixel boxes or
 * errors. Both render overloads lead to render_once, which checks sizes and the time budget, and
 * then to render_in_helper, which starts a helper if none runs and does one exchange: request out,
 * reply header in, then failure text or pixels. Requests and replies share one pair of pipes with
 * nothing to resynchronise them, so an exchange that goes wrong costs the helper, while a failure
 * the helper reports properly leaves it running. The helper and the note of which document it
 * holds live and die together.
 */
#include "gpu/svg_rasterizer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "gpu/svg_glyph_protocol.h"
#include "platform/executable_path.h"

namespace quorvane::gpu {

namespace protocol = svg_glyph_protocol;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view log_target = "runtime::text";
// How long a stopped helper gets to be reaped, and the most of a failure's text kept.
constexpr std::chrono::milliseconds helper_reap_ms{1000};
// A reply that announces a longer text than this is not shortened; render_in_helper treats the
// exchange as broken.
constexpr uint32_t max_failure_text_bytes = 4096;
constexpr size_t max_stderr_line_bytes = 300;

// Time already past gives 0, not a negative wait. Render_in_helper calls this afresh before each
// pipe operation, so they all draw on one deadline: if writing used 300 of 2000 ms, the header
// read gets at most 1700.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// What the helper said on stderr as it stopped: librsvg's panic line when there is one, else
// its last line, shortened.
std::string last_words(std::string text) {
    // The search runs from the end, so with several panics the last one is reported.
    if (const size_t panic = text.rfind("panicked at"); panic != std::string::npos) {
        text.erase(0, panic);
        // Without a newline, find gives npos, and erasing from there would throw; the min turns
        // that into erasing nothing.
        text.erase(std::min(text.find('\n'), text.size()));
    } else {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Trailing line ends went first, otherwise the text after the last newline would be empty:
        // "one\ntwo\n" becomes "one\ntwo" and then "two".
        if (const size_t nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    }
    if (text.size() > max_stderr_line_bytes) text.resize(max_stderr_line_bytes);
    return text;
}

void append(std::string& out, const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }
}  // namespace

std::filesystem::path svg_glyph_helper_path() {
    const auto exe = platform::executable_path();
    const std::filesystem::path dir = exe ? exe->parent_path() : std::filesystem::current_path();
    return dir / protocol::helper_name;
}

// A new Helper starts with an empty document pointer, which matches a new process that has parsed
// nothing. Keeping the two in one object means a restart cannot leave a stale claim that a
// document is held.
struct SvgGlyphRenderer::Helper {
    core::Subprocess process;
    // The shared document of the last request that drew: the helper holds it parsed.
    std::weak_ptr<const std::string> document;
};

// No process is started here; the first glyph that passes the checks and finds time does that.
SvgGlyphRenderer::SvgGlyphRenderer(std::filesystem::path helper, SvgGlyphLimits limits)
    : m_path(std::move(helper)), m_limits(limits), m_budget(limits.work_per_second) {}

SvgGlyphRenderer::~SvgGlyphRenderer() { stop_helper(); }

// Does nothing without a helper, so it can be called in either state. The wait follows the kill so
// that the stopped process is reaped, and its result is ignored because the helper is dropped
// either way.
void SvgGlyphRenderer::stop_helper() {
    if (!m_helper) return;
    m_helper->process.kill();
    (void)m_helper->process.wait(helper_reap_ms);
    m_helper.reset();
}

// A bare span has no owner to recognise it by, so the null passed on means the document is sent
// whole each time and is not remembered for reuse.
Result<std::optional<SvgInk>> SvgGlyphRenderer::render(std::span<const uint8_t> document, uint32_t width,
                                                       uint32_t height, std::string_view element,
                                                       uint32_t max_ink_px) {
    return render_once(document, nullptr, width, height, element, max_ink_px);
}

// Passes the pointer itself along with the bytes, because reuse is decided by who owns the text
// and not by comparing its contents.
Result<std::optional<SvgInk>> SvgGlyphRenderer::render(const SvgDocumentText& document, uint32_t width,
                                                       uint32_t height, std::string_view element,
                                                       uint32_t max_ink_px) {
    if (!document) return Error("no SVG document");
    return render_once(core::text_bytes(*document), &document, width, height, element, max_ink_px);
}

Result<std::optional<SvgInk>> SvgGlyphRenderer::render_once(std::span<const uint8_t> document,
                                                            const SvgDocumentText* shared, uint32_t width,
                                                            uint32_t height, std::string_view element,
                                                            uint32_t max_ink_px) {
    // These checks come before the budget and the helper: the helper exits on a request outside
    // its own limits, so sending one would cost a restart.
    if (width == 0 || height == 0 || width > max_svg_canvas_px || height > max_svg_canvas_px)
        return Error::msg("an SVG canvas of {}x{} is outside 1..{} on a side", width, height, max_svg_canvas_px);
    if (document.size() > protocol::max_document_bytes)
        return Error::msg("the SVG document is {} bytes; the limit is {}", document.size(), protocol::max_document_bytes);
    if (element.size() > protocol::max_element_id_bytes)
        return Error::msg("the element reference is {} bytes; the limit is {}", element.size(),
                          protocol::max_element_id_bytes);

    // An empty optional is neither a failure nor an empty drawing: nothing was tried, and the
    // glyph can be asked for again.
    if (!m_budget.has_time()) return std::optional<SvgInk>();
    const auto started = Clock::now();
    auto drawn = render_in_helper(document, shared, width, height, element, max_ink_px);
    // Failed drawings are charged too, and so is the time spent starting a helper, since the clock
    // began before render_in_helper.
    m_budget.spend(Clock::now() - started);
    return drawn;
}

// Succeeds only once the new process has written its protocol mark, so a program that starts but
// does not speak this protocol is caught here and not in the middle of a glyph.
Result<void> SvgGlyphRenderer::start_helper() {
    auto started = core::Subprocess::start(core::Command{.program = m_path.string()});
    if (!started) return std::move(started).error().context(fmt::format("starting {}", m_path.string()));
    // Stored before the mark is read so that stop_helper can clean up if the announcement fails.
    // The count below therefore includes helpers that started but never announced themselves.
    m_helper = std::make_unique<Helper>(Helper{std::move(started).value()});
    ++m_helpers_started;
    std::string mark;
    auto ready = m_helper->process.read_bytes(sizeof protocol::protocol_magic, mark, m_limits.helper_start);
    if (!ready || protocol::read_header<uint32_t>(core::text_bytes(mark)) != protocol::protocol_magic) {
        Error why = ready ? Error("it did not announce itself") : std::move(ready).error();
        stop_helper();
        return std::move(why).context(fmt::format("starting {}", m_path.string()));
    }
    log::debug(log_target, "started {} (pid {})", m_path.string(), m_helper->process.pid());
    return ok();
}

// Does one exchange with the helper. The document is left out only if the last successful drawing
// used the same shared text. Two pointers that own nothing also compare as the same owner, so the
// expired test is needed to keep an empty record from passing as a match.
Result<std::optional<SvgInk>> SvgGlyphRenderer::render_in_helper(std::span<const uint8_t> document,
                                                                 const SvgDocumentText* shared, uint32_t width,
                                                                 uint32_t height, std::string_view element,
                                                                 uint32_t max_ink_px) {
    if (!m_helper) TRY(start_helper());
    core::Subprocess& helper = m_helper->process;
    // The weak pointer keeps its control block alive: owning the same one is being the same text.
    const bool reuse = shared && !m_helper->document.owner_before(*shared) &&
                       !shared->owner_before(m_helper->document) && !m_helper->document.expired();
    // Until this request has drawn, the helper may hold no document at all.
    m_helper->document.reset();
    // Set after the helper has started, so a slow start does not eat into the glyph's own time.
    const auto deadline = Clock::now() + m_limits.glyph_wall_time;
    // Whatever went wrong in the exchange, the helper's state is unknown: it goes, and the
    // next glyph starts a new one.
    auto broken = [&](const Error& error) -> Error {
        // A wait that ran out is the deadline, though the clock may stand a little before it:
        // each wait is given the time left in whole milliseconds.
        const bool timed_out = error.kind() == ErrorKind::TimedOut || Clock::now() >= deadline;
        // The wait can still report the helper's own exit code if it stopped by itself before the
        // kill. That is why the two processor-time codes are tested ahead of the timeout.
        helper.kill();
        const auto status = helper.wait(helper_reap_ms);
        std::string why;
        ErrorKind kind = ErrorKind::Other;
        if (status.ok() && status->code == protocol::exit_cpu_limit_reading) {
            why = fmt::format("reading the document took more than {} ms of processor time; the helper stopped",
                              m_limits.glyph_cpu_time.count());
            kind = ErrorKind::InvalidData;
        } else if (status.ok() && status->code == protocol::exit_cpu_limit) {
            why = fmt::format("drawing it took more than {} ms of processor time; the helper stopped",
                              m_limits.glyph_cpu_time.count());
        } else if (timed_out) {
            why = fmt::format("drawing it took longer than {} ms; the helper was stopped",
                              m_limits.glyph_wall_time.count());
        } else {
            why = fmt::format("{} stopped ({})", protocol::helper_name,
                              status.ok() ? status->to_string() : error.to_string());
            if (const std::string words = last_words(helper.collect_stderr(helper_reap_ms)); !words.empty())
                why += ": " + words;
        }
        // This ends the object that `helper` refers to, so stderr is collected before it, and
        // callers must return at once without touching `helper` again.
        m_helper.reset();
        return Error(kind, why);
    };

    protocol::Request request;
    request.reuse_document = reuse ? 1 : 0;
    // The helper rejects a request that asks for reuse and also announces document bytes, so the
    // span is emptied before its size is written.
    if (reuse) document = {};
    request.document_bytes = static_cast<uint32_t>(document.size());
    request.canvas_width = width;
    request.canvas_height = height;
    request.element_bytes = static_cast<uint32_t>(element.size());
    request.max_ink_px = max_ink_px;
    // A value of 0 leaves the helper's timer unarmed, so only the wall clock would then limit the
    // glyph.
    request.cpu_limit_ms = static_cast<uint32_t>(m_limits.glyph_cpu_time.count());
    std::string message;
    message.reserve(sizeof request + document.size() + element.size());
    // The order is fixed by how the helper reads: the request first, then as many document bytes
    // and element bytes as it announced.
    append(message, &request, sizeof request);
    append(message, document.data(), document.size());
    append(message, element.data(), element.size());
    ++m_documents_sent;
    if (reuse) ++m_documents_reused;
    if (auto sent = helper.write_stdin(message, left_until(deadline)); !sent) return broken(sent.error());

    std::string head;
    if (auto got = helper.read_bytes(sizeof(protocol::Reply), head, left_until(deadline)); !got)
        return broken(got.error());
    const auto reply = protocol::read_header<protocol::Reply>(core::text_bytes(head));
    if (reply.magic != protocol::protocol_magic) return broken(Error("its reply has no protocol mark"));
    const bool document_failed = reply.status == static_cast<uint32_t>(protocol::Status::DocumentFailed);
    if (reply.status == static_cast<uint32_t>(protocol::Status::Failed) || document_failed) {
        // Checked before the read, so the helper cannot make this process wait for and store a
        // text of arbitrary size.
        if (reply.message_bytes > max_failure_text_bytes) return broken(Error("its failure text is too long"));
        std::string why;
        if (auto got = helper.read_bytes(reply.message_bytes, why, left_until(deadline)); !got)
            return broken(got.error());
        if (why.empty()) why = "the document cannot be drawn";
        // The reply was read to its end, so the pipe stands at the start of the next one and the
        // helper is kept. Its document record stays empty, so the next request carries its
        // document in full.
        return document_failed ? Error(ErrorKind::InvalidData, why) : Error(why);
    }
    // The sums are made in 64 bits because 32 could wrap: x = 4294967290 with width 10 would come
    // out as 4 and seem to fit a canvas of 100.
    if (reply.status != static_cast<uint32_t>(protocol::Status::Drawn) || reply.width > max_ink_px ||
        reply.height > max_ink_px || uint64_t{reply.x} + reply.width > width ||
        uint64_t{reply.y} + reply.height > height)
        return broken(Error("its reply does not fit the canvas"));
    SvgInk ink{reply.x, reply.y, reply.width, reply.height, {}};
    std::string pixels;
    // The size follows from the box just checked, for example 30 x 20 x 4 = 2400 bytes. A drawing
    // without ink has a zero box and leaves rgba empty.
    if (auto got = helper.read_bytes(size_t{ink.width} * ink.height * 4, pixels, left_until(deadline)); !got)
        return broken(got.error());
    ink.rgba.assign(pixels.begin(), pixels.end());
    // Recorded only after the last pixel has arrived. The pointer is weak, so it does not keep the
    // caller's text alive.
    if (shared) m_helper->document = *shared;
    return std::optional<SvgInk>(std::move(ink));
}

// Built on the first call; its destructor stops the helper when the program ends normally.
SvgGlyphRenderer& svg_glyph_renderer() {
    static SvgGlyphRenderer renderer;
    return renderer;
}

}  // namespace quorvane::gpu
