/*
 * Keeps a table of download resources in an SQLite file. sqlite_db wraps one connection behind a
 * mutex: it binds every value to a "?" and copies the result rows, as text, into a query_rows
 * object that the caller owns. res_store opens its file once, creates the res table or adds
 * missing columns, and offers save, size update, delete and a bencoded listing. Save holds its own
 * mutex across its existence test and its write. Failures keep their message as wide text, which
 * GetError returns.
 */
#include "service/res_db.h"

#include <algorithm>
#include <cerrno>

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/bencode.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "service/play_address.h"

// Sizes are stored as text. The filepath column is not created here: OpenFile adds it, and adds
// viewname and refurl to older files that lack them.
const char* const kResTableSql =
    "CREATE TABLE IF NOT EXISTS res([id] INTEGER PRIMARY KEY AUTOINCREMENT, task_id NVARCHAR(64) NOT NULL "
    "UNIQUE, res_addr NVARCHAR(256) NOT NULL UNIQUE, file NVARCHAR(128) NOT NULL, viewname NVARCHAR(128), "
    "refurl NVARCHAR(256), size NVARCHAR(64) NOT NULL, down_size NVARCHAR(64) NOT NULL, [play_pos] INTEGER, "
    "[width] INTEGER, [height] INTEGER, [kbps] INTEGER, [atime] INTEGER, [res_style] INTEGER, buf_ad "
    "NVARCHAR(256), pause_ad NVARCHAR(256), referer_addr NVARCHAR(256), create_date TIMESTAMP NOT NULL "
    "DEFAULT(datetime('now', 'localtime')))";

namespace {

constexpr const char* kNotOpen = "Database not open!";

// Used as the unique_ptr deleter, so each early return in Run finalizes the prepared statement.
struct statement_closer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Copies exactly sqlite3_column_bytes bytes, so embedded NUL bytes survive. A NULL value gives an
// empty string.
std::string column_text(sqlite3_stmt* st, int i) {
    const auto* p = sqlite3_column_text(st, i);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

}  // namespace

// The first column with the exact name wins. A row shorter than the column list gives an empty
// string for the missing cells.
std::string query_rows::GetValue(std::string_view column) const {
    if (AtEnd()) return {};
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == column) return i < rows_[cursor_].size() ? rows_[cursor_][i] : std::string();
    return {};
}

bool sqlite_db::Open(const std::wstring& path, bool delete_first) {
    // Close runs before the lock is taken because it locks the same non-recursive mutex; locking
    // first would deadlock.
    Close();
    std::lock_guard lock(mutex_);
    if (path.empty()) {
        error_ = L"file not exists.";
        return false;
    }
    const std::string name = kavo::platform::fs_name(path);
    if (delete_first) {
        // A journal left beside a vanished database must not be replayed
        // into the new one.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((name + suffix).c_str());
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle carrying the message; sqlite3_close on a null
        // handle does nothing.
        error_ = ansi_to_wide(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    path_ = path;
    // Waits up to 5 s on a locked database before a statement fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    // Every committed row survives the service being killed at any moment.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    return true;
}

void sqlite_db::Close() {
    std::lock_guard lock(mutex_);
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

bool sqlite_db::IsOpen() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

// The caller must already hold mutex_.
void sqlite_db::SetErrorFromDb() { error_ = ansi_to_wide(sqlite3_errmsg(db_)); }

bool sqlite_db::Run(std::string_view sql, const std::vector<sql_param>& params, query_rows* rows) {
    if (sql.empty()) return false;
    std::lock_guard lock(mutex_);
    if (!db_) {
        error_ = ansi_to_wide(kNotOpen);
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in sql is prepared; any text after it is ignored.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        SetErrorFromDb();
        return false;
    }
    std::unique_ptr<sqlite3_stmt, statement_closer> st(raw);
    // Text that holds no statement (blank or comments only) prepares successfully but yields a
    // null statement.
    if (!st) {
        error_ = L"not an error";
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        int rc;
        // Parameters bind by position from 1. SQLITE_TRANSIENT makes SQLite copy the text, so
        // params may be destroyed before stepping.
        if (const auto* text = std::get_if<std::string>(&params[i]))
            rc = sqlite3_bind_text(st.get(), index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_int64(st.get(), index, std::get<int64_t>(params[i]));
        if (rc != SQLITE_OK) {
            SetErrorFromDb();
            return false;
        }
    }
    if (rows) {
        const int n = sqlite3_column_count(st.get());
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st.get(), i);
            // Names are appended to columns_, so the object must start empty, as Query ensures.
            rows->columns_.emplace_back(name ? name : "");
        }
    }
    for (;;) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            SetErrorFromDb();
            // On a step error only the rows are dropped; the column names stay.
            if (rows) rows->rows_.clear();
            return false;
        }
        if (rows) {
            std::vector<std::string> row;
            for (size_t i = 0; i < rows->columns_.size(); ++i)
                row.push_back(column_text(st.get(), static_cast<int>(i)));
            rows->rows_.push_back(std::move(row));
        }
    }
}

bool sqlite_db::Exec(std::string_view sql, const std::vector<sql_param>& params) { return Run(sql, params, nullptr); }

size_t sqlite_db::Query(std::string_view sql, const std::vector<sql_param>& params, query_rows& rows) {
    // Resets columns, rows and cursor from any earlier use of the same object. A return of 0 means
    // either failure or no rows; only GetError tells them apart.
    rows = query_rows();
    return Run(sql, params, &rows) ? rows.size() : 0;
}

bool sqlite_db::ExecLocked(const char* sql) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        error_ = ansi_to_wide(kNotOpen);
        return false;
    }
    char* message = nullptr;
    // Unlike Run, sqlite3_exec runs every statement in the text. The message it allocates must be
    // released with sqlite3_free.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error_ = ansi_to_wide(message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// The copy supplies the terminating NUL that a string_view does not guarantee.
bool sqlite_db::ExecScript(std::string_view sql) { return ExecLocked(std::string(sql).c_str()); }
// Each call holds the lock only for its own statement, so statements other threads run on this
// connection between Begin and Commit fall inside the same transaction.
bool sqlite_db::Begin() { return ExecLocked("begin;"); }
bool sqlite_db::Commit() { return ExecLocked("commit;"); }
bool sqlite_db::Rollback() { return ExecLocked("rollback;"); }

std::wstring sqlite_db::GetError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

res_store& res_store::Instance() {
    // Constructed once, on the first call, from the module's directory.
    static res_store store(path_dir(get_module_path()) + L"morvid.dll");
    return store;
}

namespace {
// Folders and file names keep bytes that are not valid UTF-8, so a row
// names the file that is on disk.
std::string name_text(std::wstring_view text) { return kavo::platform::name_encode(text); }
}  // namespace

res_store::res_store(const std::wstring& path) { OpenFile(path); }

void res_store::OpenFile(const std::wstring& path) {
    path_ = path;
    // A missing file makes Open delete any leftover -wal, -shm or -journal file first.
    const bool is_new = !file_exists(path);
    if (!db_.Open(path, is_new)) return;
    // Every start makes what is missing: a service killed during its first
    // start may have left the file without its table, and an older file
    // lacks later columns. Both steps are safe to repeat.
    db_.Begin();
    if (!db_.ExecScript(kResTableSql)) {
        db_.Rollback();
        return;
    }
    db_.Commit();
    query_rows columns;
    db_.Query("PRAGMA table_info(res)", {}, columns);
    std::vector<std::string> have;
    for (; !columns.AtEnd(); columns.Next()) have.push_back(columns.GetValue("name"));
    // For example, a file lacking filepath gets "ALTER TABLE 'res' ADD 'filepath' varchar(128)".
    // ALTER failures are ignored.
    for (const auto& [column, type] : {std::pair{"viewname", "varchar(128)"}, std::pair{"refurl", "varchar(256)"},
                                       std::pair{"filepath", "varchar(128)"}}) {
        if (std::find(have.begin(), have.end(), column) == have.end())
            db_.ExecScript(std::string("ALTER TABLE 'res' ADD '") + column + "' " + type);
    }
}

bool res_store::ParseAddress(std::wstring_view address, res_address& out) {
    // Any existing path counts as a local file: style 0, with its file name as the view name.
    if (!address.empty() && file_exists(address)) {
        out.res_style = 0;
        out.view_name = path_file_name(address);
        return true;
    }
    // Text shorter than 40 characters is rejected without being parsed.
    if (address.size() < 40) return false;
    const play_address parsed = play_address::parse(address);
    // Any qvtp:// address with its two fields is stored, whatever its hash.
    if (!parsed.qvtp() || !parsed.has_fields()) return false;
    // Rows have always kept the name in lower case (ASCII letters only).
    std::wstring name = parsed.name();
    for (auto& c : name)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    out.res_style = 1;
    out.view_name = std::move(name);
    return true;
}

bool res_store::Exists(std::wstring_view id) {
    // Ids that are not 40 hexadecimal digits are never looked up.
    if (!is_hex40(id)) return false;
    query_rows rows;
    return db_.Query("select task_id from res where task_id=?", {to_ansi(id)}, rows) > 0;
}

int res_store::Save(std::wstring_view id, std::wstring_view address, std::wstring_view cache_dir, int64_t total_size,
                    std::wstring_view first_file) {
    if (!is_hex40(id)) return -1;
    res_address parsed;
    if (!ParseAddress(address, parsed)) return -1;
    char size_text[32];
    // The size is written as decimal text, e.g. 1048576 becomes "1048576".
    std::snprintf(size_text, sizeof size_text, "%lld", static_cast<long long>(total_size));
    const std::string key = to_ansi(id);
    // Without this lock, two Saves of one new id could both miss the row, and the second INSERT
    // would fail on the UNIQUE task_id.
    std::lock_guard lock(save_mutex_);
    if (Exists(id)) {
        // An update leaves down_size as it was; only a new row starts at "0".
        db_.Exec("UPDATE res SET filepath=?, viewname=?, res_addr=?, file=?, size=?, res_style=? WHERE task_id=?",
                 {name_text(cache_dir), name_text(parsed.view_name), name_text(address), name_text(first_file),
                  std::string(size_text), int64_t{parsed.res_style}, key});
    } else {
        db_.Exec(
            "INSERT INTO res( task_id, res_addr, file, size, down_size, res_style, filepath, viewname ) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ? )",
            {key, name_text(address), name_text(first_file), std::string(size_text), std::string("0"),
             int64_t{parsed.res_style}, name_text(cache_dir), name_text(parsed.view_name)});
    }
    // Returns 0 even when the Exec itself fails.
    return 0;
}

void res_store::SetDownSize(std::wstring_view id, int64_t bytes) {
    // A negative size is ignored. An unknown id makes the UPDATE match no row.
    if (!is_hex40(id) || bytes < 0) return;
    db_.Exec("UPDATE res SET down_size=? WHERE task_id=?", {std::to_string(bytes), to_ansi(id)});
}

int res_store::DeleteRes(std::wstring_view id) {
    if (!is_hex40(id)) return 0;
    db_.Exec("delete from res where task_id=?", {to_ansi(id)});
    return 0;
}

bool res_store::RowFileMissing(const std::string& folder, const std::string& file) {
    // Rows that do not name one file in one folder (the players touch no
    // other) are taken as they stand.
    if (folder.empty() || file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
        return false;
    // For example, folder "/cache" or "/cache/" with file "a.mp4" both give "/cache/a.mp4".
    const std::string path = folder.back() == '/' ? folder + file : folder + "/" + file;
    struct stat st {};
    // Only ENOENT counts as missing; any other stat failure, such as a permission error, leaves
    // the row's size as stored.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string res_store::GetResList() {
    query_rows rows;
    // No rows and a failed query both log the current error text and return an empty string.
    if (db_.Query("select * from res where res_style=? order by create_date ASC, id ASC", {int64_t{1}}, rows) < 1) {
        if (log_) log_->Write(L"get_res_list error, txt: %ls", db_.GetError().c_str());
        return {};
    }
    CAtomList list;
    for (; !rows.AtEnd(); rows.Next()) {
        auto dict = std::make_unique<CAtomDicti>();
        // Text columns that are absent or NULL become empty strings.
        for (const char* key : {"res_addr", "file", "size", "task_id", "viewname", "filepath", "refurl"})
            dict->Put(key, std::make_unique<CAtomString>(rows.GetValue(key)));
        // A row whose file is gone (deleted through another row naming the
        // same file, or by hand) has nothing here, whatever it once had:
        // shown as complete, playing it would fetch the whole film again.
        const bool missing = RowFileMissing(rows.GetValue("filepath"), rows.GetValue("file"));
        dict->Put("down_size", std::make_unique<CAtomString>(missing ? std::string("0") : rows.GetValue("down_size")));
        for (const char* key : {"play_pos", "res_style"})
            dict->Put(key, std::make_unique<CAtomLong>(std::atoll(rows.GetValue(key).c_str())));
        list.Append(std::move(dict));
    }
    // Rows keep the query's order: oldest create_date first, ties broken by id.
    return bencode_encode(list);
}
