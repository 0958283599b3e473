/*
 * Reads a bencoded torrent into a CDecodeFile and checks decoded tracker replies. Open reads the
 * file within a size limit and passes the bytes to OpenBuffer, which clears the object and runs
 * Parse. Parse checks every required key and its type, hashes the info bytes, then calls ParseRoot
 * for the top-level fields and ParseInfo for names, pieces and the file list. Any fault calls
 * refuse, which throws; OpenBuffer catches it, empties the object and stores the reason, so a
 * failed open leaves no partial fields. check_peers is separate: it walks a tracker reply and logs
 * the first fault it finds.
 */
#include "engine/data/decode_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "engine/data/task_settings.h"
#include "foundation/bencode.h"
#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"

namespace {

// Carries the reason a torrent is refused out of the parse.
struct metainfo_error {
    std::string why;
};

// The throw is caught only in OpenBuffer, so it may be called only below Parse.
[[noreturn]] void refuse(std::string why) { throw metainfo_error{std::move(why)}; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the text at 511 characters plus the NUL, so a message quoting a very long path is
// truncated rather than overflowing.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool has_key(const CAtomDicti& d, std::string_view key) { return d.Find(key) != nullptr; }

// The first 20 bytes of a hash value; a shorter value is padded with zeros.
std::array<uint8_t, 20> hash_bytes(const CAtomString* s) {
    // Zero-filled first, so a null value gives 20 zero bytes and a 16-byte value leaves the last 4
    // bytes zero.
    std::array<uint8_t, 20> out{};
    if (s) {
        const std::string_view v = s->View();
        std::copy_n(v.begin(), std::min<size_t>(v.size(), 20), out.begin());
    }
    return out;
}

// Keeps only the low 32 bits of the integer; a missing key gives 0.
uint32_t low32(const CAtomLong* v) { return v ? static_cast<uint32_t>(v->GetValue()) : 0; }

// Files may not repeat, and no file may also be a folder of another file:
// each path is looked up once whole and once per folder above it.
void check_distinct_paths(const std::vector<CFileInfo>& files) {
    // The set holds views into the paths of `files`, so the vector must not change while this
    // runs.
    std::unordered_set<std::wstring_view> paths;
    paths.reserve(files.size());
    auto duplicate = [&](size_t i) {
        refuse(format("bad metainfo - duplicate path in file %zu: %s", i, wide_to_utf8(files[i].path).c_str()));
    };
    for (size_t i = 0; i < files.size(); ++i)
        if (!paths.insert(files[i].path).second) duplicate(i);
    // Second pass: each prefix ending at a slash is looked up. With files "a" and "a/b", the
    // prefix "a" of "a/b" is found, so the torrent is refused at the index of "a/b".
    for (size_t i = 0; i < files.size(); ++i) {
        const std::wstring_view p = files[i].path;
        for (size_t slash = p.find(L'/'); slash != std::wstring_view::npos; slash = p.find(L'/', slash + 1))
            if (paths.count(p.substr(0, slash))) duplicate(i);
    }
}

void check_element(std::wstring_view element, std::string_view raw, const char* what, int index) {
    // The helper's reason is reported first; the raw NUL check only runs when the decoded element
    // passed it.
    std::string why = torrent_path_element_error(element);
    if (why.empty() && raw.find('\0') != std::string_view::npos) why = "NUL byte inside an element";
    if (!why.empty())
        refuse(format("bad metainfo - unsafe path in %s %d (%s): %s", what, index, why.c_str(),
                      wide_to_utf8(element).c_str()));
}

}  // namespace

CDecodeFile::CDecodeFile(task_settings* settings) : settings_(settings) {}

CDecodeFile::~CDecodeFile() = default;

// code_page_ and settings_ are left as they are; every caller sets code_page_ itself after Clear.
void CDecodeFile::Clear() {
    root_.reset();
    error_.clear();
    announce_.clear();
    publisher_.clear();
    publisher_url_.clear();
    comment_.clear();
    creation_date_ = 0;
    created_by_.clear();
    encoding_.clear();
    piece_length_ = 0;
    piece_count_ = 0;
    name_.clear();
    info_hash_ = {};
    hex_info_hash_.clear();
    single_file_ = false;
    total_length_ = 0;
    pieces_.clear();
    files_.clear();
    tiers_.clear();
    all_announces_.clear();
    nodes_.clear();
    has_file_hash_ = false;
    file_hash_key_.clear();
    has_file_time_ = false;
    task_id_ = 0;
}

bool CDecodeFile::Open(std::wstring_view path, int32_t code_page, std::wstring_view /*key*/) {
    // Every failure path goes through this lambda, so the object is emptied and the caller's code
    // page is restored before the reason is stored.
    auto fail = [&](std::string why) {
        Clear();
        code_page_ = code_page;
        error_ = std::move(why);
        return false;
    };
    mini_file f;
    if (f.Open(path, L"rb") != 0) return fail("cannot open the torrent file");
    if (f.Size() < 1) return fail("the torrent file is empty");
    // The size is checked before the buffer is allocated, so an oversized file is never read into
    // memory.
    if (f.Size() > kMaxTorrentFileSize)
        return fail(format("the torrent file is larger than %lld bytes", static_cast<long long>(kMaxTorrentFileSize)));
    std::string bytes(static_cast<size_t>(f.Size()), '\0');
    // Any short read counts as a failure; no partial buffer is parsed.
    if (std::fread(bytes.data(), 1, bytes.size(), f.stream()) != bytes.size())
        return fail("short read of the torrent file");
    f.Close();
    return OpenBuffer(bytes, code_page);
}

bool CDecodeFile::OpenBuffer(std::string_view bytes, int32_t code_page) {
    Clear();
    // Set before Parse because ParseRoot may replace it with the torrent's "codepage" value; on
    // failure the caller's value is put back.
    code_page_ = code_page;
    try {
        Parse(bytes);
    } catch (const metainfo_error& e) {
        Clear();
        code_page_ = code_page;
        error_ = e.why;
        return false;
    }
    return true;
}

void CDecodeFile::Parse(std::string_view bytes) {
    // Each required key and its type is checked below before any field is set. ParseInfo therefore
    // dereferences these lookups and static_casts them without null checks, so a check removed
    // here must move there.
    root_ = bencode_decode(bytes, 0, nullptr);
    if (!root_ || !root_->IsDicti()) refuse("message type error,should be Dictionary");
    const auto& root = static_cast<const CAtomDicti&>(*root_);
    const CAtomDicti* info = root.FindDicti("info");
    if (!info) refuse("Bad MetaInfo - not a Dictionary");

    const CAtomString* pieces = info->FindString("pieces");
    // A multiple of 20 is the only requirement here. A count of zero passes, and the piece count
    // is matched against the data length at the end of ParseInfo.
    if (!pieces || pieces->GetTextSize() % 20 != 0) refuse("Bad Metainfo - Bad Pieces Key");
    const CAtomLong* piece_length = info->FindLong("piece length");
    if (!piece_length || piece_length->GetValue() <= 0) refuse("Bad MetaInfo - illegal piece length");
    // This bound of 128 MiB keeps the int32_t cast in ParseInfo in range.
    if (piece_length->GetValue() > kMaxPieceLength)
        refuse(format("Bad MetaInfo - illegal piece length: %lld is above the limit of %lld bytes",
                      static_cast<long long>(piece_length->GetValue()), static_cast<long long>(kMaxPieceLength)));
    const CAtomString* name = info->FindString("name");
    if (!name || name->GetTextSize() == 0) refuse("Bad Metainfo - bad name");
    const bool has_length = has_key(*info, "length"), has_files = has_key(*info, "files");
    // Exactly one of "length" and "files" must be present; both or neither are refused.
    if (has_length == has_files) refuse("Bad Metainfo - single/multiple file mix");
    if (has_length) {
        const CAtomLong* length = info->FindLong("length");
        if (!length || length->GetValue() < 0) refuse("Bad MetaInnfo - bad length");
    } else {
        const CAtomList* files = info->FindList("files");
        if (!files) refuse("Bad Metainfo - bad file value");
        // Each entry is checked to be a dictionary with a non-negative length and a list of
        // strings as its path, which the static_casts in ParseInfo rely on.
        for (const auto& item : files->Items()) {
            if (!item->IsDicti()) refuse("bad metainfo - bad file value");
            const auto& entry = static_cast<const CAtomDicti&>(*item);
            const CAtomLong* length = entry.FindLong("length");
            if (!length || length->GetValue() < 0) refuse("bad metainfo - bad length");
            const CAtomList* path = entry.FindList("path");
            if (!path) refuse("bad metainfo - bad path");
            for (const auto& element : path->Items())
                if (!element->IsString()) refuse("bad metainfo - bad path dir");
        }
    }

    // The swarm knows the torrent by the hash of the "info" bytes exactly as
    // they are in the file, so hash those rather than a re-encoding.
    const auto raw_info = bencode_find_raw(bytes, "info");
    // The re-encoding is built only when the raw "info" bytes cannot be located, and then serves
    // as the hashed text.
    const std::string encoded = raw_info ? std::string() : bencode_encode(info);
    const std::string_view hashed = raw_info ? *raw_info : std::string_view(encoded);
    const auto digest = sha1_of({reinterpret_cast<const uint8_t*>(hashed.data()), hashed.size()});
    std::copy(digest.begin(), digest.end(), info_hash_.begin());
    // The task id and hex form are derived from the finished hash, so they change with it.
    task_id_ = crc32_of_hash(info_hash_.data());
    hex_info_hash_ = to_wide(hash_to_hex(info_hash_.data()));

    // ParseRoot must run first: it sets encoding_, which ParseInfo upper-cases, and the comment is
    // decoded against the value before that change.
    ParseRoot();
    ParseInfo();
}

void CDecodeFile::ParseRoot() {
    const auto& root = static_cast<const CAtomDicti&>(*root_);
    if (auto* s = root.FindString("announce")) announce_ = to_wide(s->View());
    // A "codepage" key in the torrent overrides the code page the caller passed.
    if (auto* v = root.FindLong("codepage")) code_page_ = static_cast<int32_t>(v->GetValue());
    if (auto* s = root.FindString("encoding")) encoding_ = to_wide(s->View());
    // The comment is decoded before the encoding is upper-cased, so only an
    // exact "UTF-8" selects UTF-8 for it.
    if (auto* s = root.FindString("comment"))
        comment_ = encoding_ == L"UTF-8" ? utf8_to_wide(s->View()) : to_wide(s->View());
    if (auto* v = root.FindLong("creation date")) creation_date_ = v->GetValue();
    if (auto* s = root.FindString("created by")) created_by_ = to_wide(s->View());
    // Tiers that are not lists are skipped. Non-string URLs are left out of all_announces_ but
    // still counted by GetAnnounceSize.
    if (auto* list = root.FindList("announce-list")) {
        for (const auto& tier : list->Items())
            if (tier->IsList()) tiers_.push_back(static_cast<const CAtomList*>(tier.get()));
        for (const CAtomList* tier : tiers_)
            for (const auto& url : tier->Items())
                if (url->IsString()) all_announces_.push_back(to_wide(static_cast<const CAtomString&>(*url).View()));
    }
    // Only entries shaped as [string host, integer port] are kept. The map's emplace keeps the
    // first port for a repeated host, and the port is cast to int32_t.
    if (auto* list = root.FindList("nodes")) {
        for (const auto& item : list->Items()) {
            if (!item->IsList()) continue;
            const auto& node = static_cast<const CAtomList&>(*item);
            const CAtom* host = node.At(0);
            const CAtom* port = node.At(1);
            if (!host || !port || !host->IsString() || !port->IsLong()) continue;
            nodes_.emplace(to_wide(static_cast<const CAtomString*>(host)->View()),
                           static_cast<int32_t>(static_cast<const CAtomLong*>(port)->GetValue()));
        }
    }
}

void CDecodeFile::ParseInfo() {
    const auto& info = *static_cast<const CAtomDicti&>(*root_).FindDicti("info");
    // Upper-casing lets "utf-8" or "Utf-8" select UTF-8 for the names and publisher fields.
    upper_wide(encoding_);
    const bool utf8 = encoding_ == L"UTF-8";
    auto decode = [utf8](std::string_view s) { return utf8 ? utf8_to_wide(s) : to_wide(s); };
    // Names keep their bytes where they are not UTF-8, so the files are
    // stored and found under the names the maker's disk has.
    auto decode_name = [utf8](std::string_view s) { return utf8 ? kavo::platform::name_decode(s) : to_wide(s); };

    // Parse has already proved these keys exist with the right types, so the results are
    // dereferenced directly.
    const std::string_view raw_name = info.FindString("name")->View();
    name_ = decode_name(raw_name);
    check_element(name_, raw_name, "name", 0);
    const int64_t piece_length = info.FindLong("piece length")->GetValue();
    piece_length_ = static_cast<int32_t>(piece_length);
    pieces_ = info.FindString("pieces")->GetValue();
    piece_count_ = static_cast<int32_t>(pieces_.size() / 20);
    if (auto* s = info.FindString("publisher")) publisher_ = decode(s->View());
    if (auto* s = info.FindString("publisher-url")) publisher_url_ = decode(s->View());

    int64_t total = 0;
    if (const CAtomList* files = info.FindList("files")) {
        single_file_ = false;
        // Whether files carry hashes and times is decided from the first entry only. For a later
        // entry without the key, hash_bytes(nullptr) gives zeros and low32(nullptr) gives 0.
        if (const CAtom* first = files->At(0); first && first->IsDicti()) {
            const auto& d = static_cast<const CAtomDicti&>(*first);
            has_file_hash_ = has_key(d, "filehash") || has_key(d, "SHA1");
            // When both keys exist, "filehash" is preferred over "SHA1".
            if (has_file_hash_) file_hash_key_ = has_key(d, "filehash") ? "filehash" : "SHA1";
            has_file_time_ = has_key(d, "LTime") && has_key(d, "HTime");
        }
        files_.reserve(files->Size());
        int index = 0;
        for (const auto& item : files->Items()) {
            const auto& entry = static_cast<const CAtomDicti&>(*item);
            const CAtomList* path = entry.FindList("path");
            // An empty path list would give an empty file name, so it is refused here.
            if (path->IsEmpty()) refuse(format("bad metainfo - unsafe path in file %d (empty path)", index));
            CFileInfo fi;
            for (const auto& element : path->Items()) {
                const std::string_view raw = static_cast<const CAtomString&>(*element).View();
                const std::wstring text = decode_name(raw);
                check_element(text, raw, "file", index);
                // Elements are joined with '/': ["dir", "a.txt"] becomes "dir/a.txt", the form
                // check_distinct_paths splits on.
                if (!fi.path.empty()) fi.path += L'/';
                fi.path += text;
            }
            fi.length = entry.FindLong("length")->GetValue();
            // Each length is non-negative, but the sum can still exceed int64_t; that is refused
            // rather than wrapped.
            if (__builtin_add_overflow(total, fi.length, &total)) refuse("bad metainfo - total length too large");
            if (has_file_hash_) fi.hash = hash_bytes(entry.FindString(file_hash_key_));
            if (has_file_time_) {
                fi.htime = low32(entry.FindLong("HTime"));
                fi.ltime = low32(entry.FindLong("LTime"));
            }
            files_.push_back(std::move(fi));
            ++index;
        }
        // Runs after the whole list is built, since a clash can involve any later file.
        check_distinct_paths(files_);
    } else {
        single_file_ = true;
        has_file_hash_ = has_key(info, "filehash") || has_key(info, "SHA1");
        has_file_time_ = has_key(info, "HTime") && has_key(info, "LTime");
        total = info.FindLong("length")->GetValue();
        CFileInfo fi;
        // The hash name is the hex info hash plus the extension taken from the raw name with
        // to_wide, not decode_name. A name ending in ".mkv" gives the 40 hex characters followed
        // by ".mkv".
        fi.path = UseHashName() ? hex_info_hash_ + path_ext(to_wide(raw_name)) : name_;
        fi.length = total;
        if (has_file_hash_)
            fi.hash = hash_bytes(has_key(info, "filehash") ? info.FindString("filehash") : info.FindString("SHA1"));
        if (has_file_time_) {
            fi.htime = low32(info.FindLong("HTime"));
            fi.ltime = low32(info.FindLong("LTime"));
        }
        files_.push_back(std::move(fi));
    }
    total_length_ = total;

    // Every piece must be covered by data and all data by pieces, else the
    // storage would index past the hash table or never complete.
    const int64_t expected = total / piece_length + (total % piece_length != 0);
    if (expected != piece_count_)
        refuse(format("bad metainfo - %d piece hashes, but %lld bytes in pieces of %lld bytes need %lld", piece_count_,
                      static_cast<long long>(total), static_cast<long long>(piece_length),
                      static_cast<long long>(expected)));
}

// Without task settings the torrent's own name is used.
bool CDecodeFile::UseHashName() const { return settings_ && settings_->UseHashName(); }

const uint8_t* CDecodeFile::GetPieceHash(int32_t index) const {
    if (index < 0 || index >= piece_count_) return nullptr;
    return reinterpret_cast<const uint8_t*>(pieces_.data()) + 20 * static_cast<size_t>(index);
}

int32_t CDecodeFile::GetPieceLength(int32_t index) const {
    if (index < 0 || index >= piece_count_) return 0;
    // Every piece before the last has the full length.
    if (index + 1 < piece_count_) return piece_length_;
    // The last piece takes the remainder. In the example above, piece 2 is 2,500,000 - 2,097,152 =
    // 402,848 bytes.
    return static_cast<int32_t>(total_length_ - static_cast<int64_t>(index) * piece_length_);
}

int CDecodeFile::GetAnnounceSize(int tier) const {
    // GetAnnounceSize counts every element of the tier; GetAnnounces keeps only the strings, so
    // the two counts can differ.
    if (tier < 0 || tier >= static_cast<int>(tiers_.size())) return 0;
    return static_cast<int>(tiers_[tier]->Size());
}

void CDecodeFile::GetAnnounces(int tier, std::vector<std::wstring>& out) const {
    out.clear();
    if (tier < 0 || tier >= static_cast<int>(tiers_.size())) return;
    for (const auto& url : tiers_[tier]->Items())
        if (url->IsString()) out.push_back(to_wide(static_cast<const CAtomString&>(*url).View()));
}

// `out` must have room for 20 bytes. The copy happens only when the torrent has file hashes.
bool CDecodeFile::GetFileSHA1(int index, uint8_t out[20]) const {
    if (!has_file_hash_ || index < 0 || index >= GetFilesCount()) return false;
    std::copy(files_[index].hash.begin(), files_[index].hash.end(), out);
    return true;
}

bool CDecodeFile::GetFileInfo(int index, std::wstring& path, int64_t& length) const {
    path.clear();
    length = -1;
    if (index < 0 || index >= GetFilesCount()) return false;
    path = files_[index].path;
    length = files_[index].length;
    return true;
}

bool CDecodeFile::GetFileLastWriteTime(int index, uint32_t& low, uint32_t& high) const {
    if (!has_file_time_ || index < 0 || index >= GetFilesCount()) return false;
    low = files_[index].ltime;
    high = files_[index].htime;
    return true;
}

namespace {

template <class Item, class Text>
int fill_items(const std::vector<CFileInfo>& files, std::span<Item> items, Text&& text) {
    // Extra files beyond the span, or extra records beyond the files, are left untouched.
    const size_t n = std::min(files.size(), items.size());
    for (size_t i = 0; i < n; ++i) {
        Item& it = items[i];
        // Zeroing first leaves the final path slot at zero, because the copy below stops one short
        // of the array size, keeping the path terminated.
        std::memset(&it, 0, sizeof it);
        const auto& path = text(files[i].path);
        std::copy_n(path.begin(), std::min<size_t>(path.size(), std::size(it.path) - 1), it.path);
        it.length = files[i].length;
        it.LTime = files[i].ltime;
        it.HTime = files[i].htime;
        std::copy(files[i].hash.begin(), files[i].hash.end(), it.sha1);
    }
    return static_cast<int>(n);
}

}  // namespace

int CDecodeFile::GetFilesA(std::span<BT_FILE_ITEM_A> items) const {
    // to_ansi returns a temporary; binding it to a const reference in fill_items keeps it alive
    // for the copy.
    return fill_items(files_, items, [](const std::wstring& p) { return to_ansi(p); });
}

int CDecodeFile::GetFilesW(std::span<BT_FILE_ITEM_W> items) const {
    // The explicit reference return type avoids copying each wide path.
    return fill_items(files_, items, [](const std::wstring& p) -> const std::wstring& { return p; });
}

namespace {

void log_line(mini_log* log, const wchar_t* fmt, ...) {
    // A null log makes every logging call a no-op.
    if (!log) return;
    va_list ap;
    va_start(ap, fmt);
    log->WriteV(fmt, ap);
    va_end(ap);
}

// False (and the line logged) when `key` is present in `d` but is not a
// non-negative integer.
bool optional_count(const CAtomDicti& d, std::string_view key, mini_log* log, const wchar_t* why) {
    const CAtom* v = d.Find(key);
    if (!v) return true;
    if (!v->IsLong() || static_cast<const CAtomLong*>(v)->GetValue() < 0) {
        log_line(log, L"%ls", why);
        return false;
    }
    return true;
}

}  // namespace

// Checks run in a fixed order and return at the first fault. A string "failure reason" is accepted
// before "peers" is looked at.
bool check_peers(const CAtom* reply, mini_log* log, bool compact) {
    auto fail = [log](const wchar_t* why) {
        log_line(log, L"%ls", why);
        return false;
    };
    if (!reply || !reply->IsDicti()) return fail(L"bad metainfo - not a dictionary");
    const auto& d = static_cast<const CAtomDicti&>(*reply);
    // A reply carrying a failure reason passes without any check of peers.
    if (const CAtom* reason = d.Find("failure reason"))
        return reason->IsString() ? true : fail(L"bad metainfo - failure reason not a string");
    const CAtom* peers = d.Find("peers");
    if (!peers) return fail(L"bad metainfo - have not peers");
    // In compact form "peers" only has to be a string; its length is logged but not checked to be
    // a multiple of any record size.
    if (compact) {
        if (!peers->IsString()) return fail(L"bad metainfo - peers not alist");
        log_line(log, L"compact len = %d", static_cast<int>(peers->GetTextSize()));
        return true;
    }
    if (!peers->IsList()) return fail(L"bad metainfo - peers not alist");
    // Each peer must be a dictionary with a string ip, a non-negative integer port and a 20-byte
    // string peer id.
    for (const auto& item : static_cast<const CAtomList&>(*peers).Items()) {
        if (!item->IsDicti()) return fail(L"bad metainfo - not a map");
        const auto& peer = static_cast<const CAtomDicti&>(*item);
        const CAtom* ip = peer.Find("ip");
        if (!ip) return fail(L"bad metainfo -have no ip value");
        if (!ip->IsString()) return fail(L"bad metainfo - ip value not string");
        const CAtom* port = peer.Find("port");
        if (!port) return fail(L"bad metainfo - have no port value");
        if (!port->IsLong() || static_cast<const CAtomLong*>(port)->GetValue() < 0)
            return fail(L"bad metainfo - ip value not long");
        const CAtom* id = peer.Find("peer id");
        if (!id) return fail(L"bad metainfo - have no peer id value");
        if (!id->IsString()) return fail(L"1,bad metainfo - peer id value not string");
        if (id->GetTextSize() != 20) {
            log_line(log, L"2,bad metainfo - peer id value not string, Length = %d",
                     static_cast<int>(id->GetTextSize()));
            return false;
        }
        // The optional "interval", "min interval", "tracker id", "num peers", "done peers" and
        // "last" keys are looked up in each peer dictionary, not in the reply itself.
        if (const CAtom* interval = peer.Find("interval")) {
            if (!interval->IsLong()) return fail(L"3,bad metainfo - peer id value not string");
            if (static_cast<const CAtomLong*>(interval)->GetValue() < 0)
                return fail(L"4,bad metainfo - peer id value not string");
        }
        if (!optional_count(peer, "min interval", log, L"bad metainfo - min interval value not long or < 0"))
            return false;
        if (const CAtom* tracker = peer.Find("tracker id"); tracker && !tracker->IsString())
            return fail(L"bad metainfo - tracker id value not string");
        // The || chain stops at the first key that fails, so only one line is logged.
        if (!optional_count(peer, "num peers", log, L"bad metainfo - 'num peers value not long or < 0") ||
            !optional_count(peer, "done peers", log, L"bad metainfo - done peers value not long or < 0") ||
            !optional_count(peer, "last", log, L"bad metainfo - interval value not long or < 0"))
            return false;
    }
    return true;
}
