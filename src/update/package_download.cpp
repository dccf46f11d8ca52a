/*
 * Fetches an offered package and passes it on only once its size and digest match the offer.
 * run_update_download makes one pass: fetch_package streams the body through a PackageSink, which
 * writes, hashes and counts it, then checks the totals and maps the file. A failed fetch ends in
 * the retry state, while a verified package that cannot be staged goes to the Downloads folder.
 * stage_verified_package takes the service's staging mutex before the installation lock, and a
 * stop flag it finds raised ends the run with nothing staged or saved.
 */
#include "update/package_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/ascii.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "platform/mapped_file.h"
#include "update/install_lock.h"
#include "update/update_http.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime::update_check";
constexpr std::string_view staging_target = "runtime::self_update";

using core::Fd;
void free_digest(EVP_MD_CTX* context) { EVP_MD_CTX_free(context); }
using Digest = core::Owned<EVP_MD_CTX*, free_digest>;

// The folder the package is received in: the user's cache, else the temporary folder, made
// 0700 and refused unless it is a folder of ours that only we may enter.
Result<fs::path> package_cache_dir() {
    fs::path base;
    if (auto cache = core::absolute_env_path("XDG_CACHE_HOME")) base = fs::path(*cache) / "quorvane";
    else if (auto home = core::absolute_env_path("HOME")) base = fs::path(*home) / ".cache" / "quorvane";
    else {
        std::error_code ec;
        base = fs::temp_directory_path(ec) / ("quorvane-" + std::to_string(::getuid()));
    }
    const fs::path dir = base / "updates";
    std::error_code ec;
    // mkdir below makes only the last component, so the parents come first; an error here is not
    // read, since mkdir then fails and reports it.
    fs::create_directories(base, ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from_errno(errno, fmt::format("making {}", dir.string()));
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails the directory test
    // even when it points to a folder of ours.
    if (::lstat(dir.c_str(), &st) != 0) return Error::from_errno(errno, dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return Error::msg("{} is not a folder of ours", dir.string());
    // A folder of ours left with wider permissions is narrowed and used, not refused.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return Error::from_errno(errno, dir.string());
    return dir;
}

// A file with no name, gone with its last descriptor: nothing is left behind whichever way the
// download ends. Where the file system has no unnamed files, a named one is unlinked at once.
Result<Fd> unnamed_package_file() {
    const fs::path dir = TRY(package_cache_dir());
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = (dir / "package.XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so the string must be writable and afterwards
    // holds the name to unlink.
    fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return Error::from_errno(errno, fmt::format("making a file in {}", dir.string()));
    ::unlink(name.c_str());
    return fd;
}

// Receives the body into the file, hashing it and holding it to the cap.
class PackageSink : public host::StreamSink {
public:
    PackageSink(UpdateService& service, int fd, EVP_MD_CTX* digest, uint64_t cap, uint64_t expected,
                const DownloadSeams& seams)
        : m_service(service), m_fd(fd), m_digest(digest), m_cap(cap), m_expected(expected), m_seams(seams) {}

    bool on_status(uint16_t status) override {
        if (status >= 200 && status <= 299) return true;
        m_failure = fmt::format("status {}", status);
        return false;
    }
    // Refuses an oversized package before its body arrives; on_body counts all the same, since a
    // response need not announce its length.
    bool on_length(uint64_t announced) override {
        if (announced <= m_cap) return true;
        m_failure = fmt::format("announced {} bytes, over the cap of {}", announced, m_cap);
        return false;
    }
    bool on_body(std::string_view bytes) override {
        // Counted before writing, so the chunk that crosses the cap is refused whole and the file
        // never grows past it.
        m_received += bytes.size();
        if (m_received > m_cap) {
            m_failure = fmt::format("more than {} bytes", m_cap);
            return false;
        }
        // write may take fewer bytes than it is given, so the rest is offered again until none is
        // left.
        for (std::string_view rest = bytes; !rest.empty();) {
            const ssize_t n = ::write(m_fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of zero bytes sets no errno, so it is reported as EIO instead of
                // whatever error came last.
                m_failure = Error::from_errno(n < 0 ? errno : EIO, "writing the package").message();
                return false;
            }
            rest.remove_prefix(size_t(n));
        }
        if (EVP_DigestUpdate(m_digest, bytes.data(), bytes.size()) != 1) {
            m_failure = "hashing the package failed";
            return false;
        }
        // Compares whole steps, not bytes: with 262144 to a step, going from 200000 to 300000
        // received moves the quotient from 0 to 1 and reports. A chunk that crosses several steps
        // reports once.
        if (m_received / download_progress_step_bytes != m_reported / download_progress_step_bytes) report();
        return true;
    }
    void report() {
        m_reported = m_received;
        m_service.set_update_state(Downloading{m_received, m_expected});
        if (m_seams.on_progress) m_seams.on_progress(m_received);
    }
    uint64_t received() const { return m_received; }
    uint64_t reported() const { return m_reported; }
    const std::optional<std::string>& failure() const { return m_failure; }

private:
    UpdateService& m_service;
    // The descriptor, the digest and the seams are borrowed: the caller keeps them alive until the
    // stream has ended.
    int m_fd;
    EVP_MD_CTX* m_digest;
    uint64_t m_cap;
    uint64_t m_expected;
    const DownloadSeams& m_seams;
    uint64_t m_received = 0;
    uint64_t m_reported = 0;
    std::optional<std::string> m_failure;
};

void download_failed(UpdateService& service, const UpdateOffer& offer, uint32_t code) {
    log::warn(log_target, "The {} download did not complete; offering a retry", offer.version_name);
    service.set_update_state(DownloadFailed{code});
    service.set_update_status_text(fmt::format("failed|{}|{}", offer.version_name, offer.url));
}

// High half of each byte first: 0xa7 becomes "a7".
std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The received file as a verified package: fetched, checked and mapped; else what went wrong.
Result<platform::MappedFile, UpdateNote> fetch_package(UpdateService& service, const UpdateOffer& offer,
                                                       const DownloadSeams& seams) {
    auto client = update_http_client(package_download_timeout_s);
    if (!client) return UpdateNote{log::Level::Debug, fmt::format("update download: {}", client.error().to_string())};
    auto file = unnamed_package_file();
    if (!file)
        return UpdateNote{log::Level::Warn,
                          fmt::format("Could not make room for the update package: {}", file.error().to_string())};
    Digest digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return UpdateNote{log::Level::Debug, "update download: the package cannot be hashed"};
    // The smaller limit wins: a 40 MB offer under a 100 MB profile limit is cut off past 40 MB. An
    // offer above the profile limit cannot pass, as it either breaks the cap or falls short of its
    // published size.
    const uint64_t cap = std::min(service.profile().max_package_bytes, offer.bytes);
    PackageSink sink(service, file->get(), digest.get(), cap, offer.bytes, seams);
    auto ended = client->stream(offer.url, sink, &service.stop_flag());
    // The sink's own reason comes first because it names what was refused; then the client's
    // error, and "stopped" when the stream ended early with neither.
    if (!ended || *ended != host::StreamEnd::Complete)
        return UpdateNote{log::Level::Debug,
                          fmt::format("update download from {}: {}", offer.url,
                                      sink.failure() ? *sink.failure()
                                      : !ended       ? ended.error().to_string()
                                                     : std::string("stopped"))};
    // The last bytes rarely end on a step: a package of 300000 would otherwise stay at the count
    // reported when it crossed 262144. An empty body has nothing to report.
    if (sink.reported() != sink.received()) sink.report();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1)
        return UpdateNote{log::Level::Debug, "update download: the package cannot be hashed"};
    // Size and digest are settled before the file is mapped, so callers get package bytes only
    // after both have matched.
    if (auto verified = verify_update_package(sink.received(), hex(sum, length), offer); !verified)
        return UpdateNote{log::Level::Warn, verified.error().message()};
    auto mapped = platform::MappedFile::map(file->get());
    if (!mapped)
        return UpdateNote{log::Level::Warn,
                          fmt::format("Could not read the update package back: {}", mapped.error().to_string())};
    return std::move(mapped).value();
}

}  // namespace

bool is_published_checksum(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<void> verify_update_package(uint64_t length, std::string_view digest, const UpdateOffer& offer) {
    if (length != offer.bytes) return Error("Update package was not the published size; discarded");
    // A malformed published checksum fails here whatever was received; letter case is ignored
    // because the offer may use capitals while hex() writes lower case.
    if (!is_published_checksum(offer.sha256) || !core::equal_ignoring_ascii_case(digest, offer.sha256))
        return Error("Update package failed its published checksum; discarded");
    return ok();
}

void run_update_download(UpdateService& service, const UpdateOffer& offer, const DownloadSeams& seams) {
    // Read before the fetch, so a failure carries the code that was on offer when the download
    // began.
    const uint32_t failure_code = service.offered_version_code();
    Result<platform::MappedFile, UpdateNote> package = fetch_package(service, offer, seams);
    if (!package) {
        log_note(log_target, package.error());
        return download_failed(service, offer, failure_code);
    }
    // The outer optional says whether a plan was supplied, the inner one whether there is an
    // installation: set but empty plays a run with none, unset looks for the running copy.
    const std::optional<InstallPlan> plan = seams.plan ? *seams.plan : installed_copy_dir();
    if (!plan)
        return save_update_to_downloads(service, package->bytes(), offer, offer.version_name, UpdateError::NotInstalled,
                                        seams.downloads);
    // `package` owns the mapping, so the bytes passed on stay valid until this call returns.
    stage_verified_package(service, package->bytes(), offer, *plan, seams);
}

void stage_verified_package(UpdateService& service, std::span<const uint8_t> package, const UpdateOffer& offer,
                            const InstallPlan& plan, const DownloadSeams& seams) {
    const UpdateProfile& profile = service.profile();
    const std::string_view name = profile.display_name;
    InstallLockHolder& install_lock = service.install_lock();
    // Held until the slot is filled: an install at exit that took the slot first leaves nothing
    // to stage into, and one that comes while this stages raises the stop flag first, so it
    // waits one entry at most.
    std::unique_lock lock(service.staging_mutex());
    const std::atomic<bool>& stop = service.stop_flag();
    if (stop.load()) {
        log::info(staging_target, "The program is exiting; the {} update is not staged", offer.version_name);
        return;
    }
    if (auto held = install_lock.hold(plan); !held.ok() || !*held) {
        // The mutex is let go before the save, so an install at exit does not wait for the package
        // to be written to Downloads.
        lock.unlock();
        if (held.ok())
            log::info(staging_target, "Another running copy of {} is updating {}; its update files are left alone", name,
                      plan_dir(plan).string());
        else
            log::debug(staging_target, "update lock: {}", held.error().to_string());
        return save_update_to_downloads(service, package, offer, offer.version_name, UpdateError::CannotReplaceItself,
                                        seams.downloads);
    }
    // The copy staged before is about to be replaced: from here nothing may install it.
    service.take_staged_update();
    // Cleared with the slot, so no code is left naming a copy that can no longer be installed.
    service.set_staged_version_code(0);
    const FileSteps& steps = service.file_steps();
    auto staged = stage_update_package(package, plan, profile, seams.staging, {&stop, seams.before_entry, &steps});
    if (!staged) {
        // With nothing staged there is nothing left to guard, so other running copies may update
        // this folder again. On success the lock stays with the service.
        install_lock.release();
        // A stop during unpacking also comes back as a failure; testing the flag first keeps an
        // exiting program from saving to Downloads instead.
        if (stop.load()) {
            log::info(staging_target, "The program is exiting; the {} update is not staged", offer.version_name);
            return;
        }
        lock.unlock();
        return save_update_to_downloads(service, package, offer, offer.version_name, staged.error(), seams.downloads);
    }
    const fs::path staging = *staged;
    // One reading serves the record, the staged code and the state, so the three agree.
    const uint32_t code = service.offered_version_code();
    // A failed record only warns: the slot is still filled below, and this run keeps its staged
    // copy.
    if (auto recorded = write_staged_record(offer.version_name, code, staging, steps); !recorded)
        log::warn(log_target, "Could not record what was staged: {}", recorded.error().to_string());
    service.set_staged_update({plan, staging, offer.version_name});
    service.set_staged_version_code(code);
    service.set_update_status_text(fmt::format("staged|{}|", offer.version_name));
    // The state moves last, so whoever sees Staged finds the slot, the code and the status text
    // already set.
    service.set_update_state(Staged{code});
}

}  // namespace quorvane::update
