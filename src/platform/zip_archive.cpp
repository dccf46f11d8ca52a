/*
 * Reads and writes zip archives held in memory, using libzip. A reader wraps the caller's bytes in
 * a source, opens an archive on it, and then describes entries or streams them to a sink in
 * chunks. Writing goes the other way: entries are added to an archive over a growing memory
 * buffer, closing it produces the bytes, and these are read back out. Ownership of sources passes
 * to libzip only when a call succeeds, so the order of release and free calls matters throughout.
 */
#include "platform/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <utility>

#include "core/owned.h"

namespace quorvane::platform {
namespace {

// Discarding, not closing, is the cleanup for an archive: an early return drops pending changes
// and writes nothing.
void discard_archive(zip_t* archive) { zip_discard(archive); }
void close_file(zip_file_t* file) { zip_fclose(file); }
void free_source(zip_source_t* source) { zip_source_free(source); }
using Archive = core::Owned<zip_t*, discard_archive>;
using EntryFile = core::Owned<zip_file_t*, close_file>;
using Source = core::Owned<zip_source_t*, free_source>;

// Copies the message, because libzip's text belongs to the error object and goes with
// zip_error_fini.
std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

}  // namespace

struct ZipReader::Impl {
    Archive archive;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it. A moved-from
// reader has no Impl, and its other methods must not be called.
ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

Result<ZipReader> ZipReader::open(std::span<const uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it does not copy it either, so `bytes` must
    // outlive the reader.
    Source source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    if (!source) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return Error::msg("zip: {}", text);
    }
    // ZIP_CHECKCONS adds consistency checks and refuses archives whose headers disagree. On
    // failure the source is still ours, and `source` frees it.
    zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return Error::msg("zip: {}", text);
    }
    zip_error_fini(&error);
    // The archive owns the source from here.
    source.release();
    auto impl = std::make_unique<Impl>();
    impl->archive = Archive(archive);
    return ZipReader(std::move(impl));
}

uint64_t ZipReader::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(m_impl->archive.get(), 0);
    return n < 0 ? 0 : uint64_t(n);
}

Result<ZipEntryInfo> ZipReader::entry(uint64_t index) const {
    zip_t* archive = m_impl->archive.get();
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return Error::msg("zip entry {}: {}", index, archive_error(archive));
    ZipEntryInfo info;
    info.name = name;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return Error::msg("zip entry {}: {}", index, archive_error(archive));
    // Without a size from libzip, the field keeps its default.
    if (stat.valid & ZIP_STAT_SIZE) info.size = stat.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits hold a Unix mode only when the entry says it was made on Unix; zero there
    // means no mode was recorded, so the field stays unset.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0)
        info.unix_mode = attributes >> 16;
    // Either sign is enough: a trailing slash in the name, or directory type bits in the mode.
    info.is_dir = (!info.name.empty() && info.name.back() == '/') || (info.unix_mode && S_ISDIR(*info.unix_mode));
    return info;
}

Result<void> ZipReader::read(uint64_t index, size_t chunk_bytes,
                             const std::function<Result<void>(std::span<const uint8_t>)>& sink) const {
    zip_t* archive = m_impl->archive.get();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return Error::msg("zip entry {}: {}", index, archive_error(archive));
    EntryFile file(zip_fopen_index(archive, index, 0));
    if (!file) return Error::msg("zip entry {}: {}", index, archive_error(archive));
    // Callers size their caps by the declared size; data that inflates past it stops here,
    // before the sink sees a byte more.
    const uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : UINT64_MAX;
    uint64_t total = 0;
    // At least one byte, since a zero-length read returns 0 and would look like the end of the
    // entry.
    std::vector<uint8_t> buffer(std::max<size_t>(chunk_bytes, 1));
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) return Error::msg("zip entry {}: {}", index, zip_file_strerror(file.get()));
        if (n == 0) return ok();
        total += uint64_t(n);
        // With 10 bytes declared and chunks of 8, the first chunk reaches the sink; a second of 4
        // makes 12 and is refused whole. If no size is known, the limit is UINT64_MAX.
        if (total > declared)
            return Error::of(ErrorKind::InvalidData, "zip entry {}: inflates past its declared size of {} bytes", index,
                             declared);
        // The buffer is reused for the next chunk, so the sink must copy what it wants to keep.
        // Its error ends the read and is returned.
        TRY(sink(std::span<const uint8_t>(buffer.data(), size_t(n))));
    }
}

Result<std::vector<uint8_t>> write_zip(std::span<const ZipWriteEntry> entries) {
    // libzip writes nothing at all for no entries; an empty archive is its end record alone.
    if (entries.empty()) {
        // The signature is followed by 18 zero bytes: no entries, no directory size or offset, and
        // no comment.
        std::vector<uint8_t> empty(22, 0);
        empty[0] = 'P';
        empty[1] = 'K';
        empty[2] = 5;
        empty[3] = 6;
        return empty;
    }
    zip_error_t error;
    zip_error_init(&error);
    Source target(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!target) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return Error::msg("zip: {}", text);
    }
    // The archive takes a reference of its own; ours keeps the written bytes readable after close.
    zip_source_keep(target.get());
    Archive archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        // The failed open took no reference, so the one added by zip_source_keep is dropped by
        // hand; `target` drops its own.
        zip_source_free(target.get());
        return Error::msg("zip: {}", text);
    }
    zip_error_fini(&error);
    for (const ZipWriteEntry& entry : entries) {
        const bool dir = !entry.name.empty() && entry.name.back() == '/';
        // Names are UTF-8. Marked as such, a name beyond ASCII gets the UTF-8 flag in its
        // headers; guessed, libzip would leave the flag off and add a Unicode-path extra field.
        const bool beyond_ascii = std::any_of(entry.name.begin(), entry.name.end(),
                                              [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
        const zip_flags_t name_flags = beyond_ascii ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
        zip_int64_t index = -1;
        if (dir) {
            index = zip_dir_add(archive.get(), entry.name.c_str(), name_flags);
        } else {
            // The entry's bytes are not copied here. libzip reads them during zip_close, so the
            // caller's data must stay alive and unchanged until then.
            zip_source_t* data = zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0);
            if (data == nullptr) return Error::msg("zip: {}", archive_error(archive.get()));
            index = zip_file_add(archive.get(), entry.name.c_str(), data, name_flags);
            // A successful add takes over the source; after a failed one it is still ours to free.
            if (index < 0) zip_source_free(data);
        }
        if (index < 0) return Error::msg("zip: adding {}: {}", entry.name, archive_error(archive.get()));
        const zip_uint64_t i = zip_uint64_t(index);
        // Directories get a fixed mode, whatever the entry says; 040755 is the directory type with
        // permissions 0755.
        const uint32_t mode = dir ? 040755 : entry.unix_mode;
        // The mode goes into the upper 16 bits, where ZipReader::entry looks for it. Every entry
        // gets the same fixed DOS date and time, so the output does not depend on the clock.
        if ((!dir && zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) != 0) ||
            zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16) != 0 ||
            zip_file_set_dostime(archive.get(), i, 0, 0x0021, 0) != 0)
            return Error::msg("zip: {}: {}", entry.name, archive_error(archive.get()));
    }
    // Compression and writing happen here, so errors in them appear only now. A failed close
    // leaves the archive valid for its error text and for the discard that follows.
    if (zip_close(archive.get()) != 0) return Error::msg("zip: {}", archive_error(archive.get()));
    // A successful close has already freed the archive; without the release it would be discarded
    // a second time.
    archive.release();
    std::vector<uint8_t> bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(target.get(), &stat) != 0 || zip_source_open(target.get()) != 0)
        return Error::msg("zip: reading the written archive back failed");
    bytes.resize(size_t(stat.size));
    const zip_int64_t n = zip_source_read(target.get(), bytes.data(), bytes.size());
    zip_source_close(target.get());
    // A short read counts as failure, so a partly filled buffer is not returned as an archive.
    if (n < 0 || zip_uint64_t(n) != stat.size) return Error::msg("zip: reading the written archive back failed");
    return bytes;
}

}  // namespace quorvane::platform
