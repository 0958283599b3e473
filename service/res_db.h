#pragma once
// The service's resource database: a thin SQLite wrapper (`sqlite_db`) and
// the access layer of table `res` (`res_store`). The file is the program
// directory's "morvid.dll" (an SQLite database despite its name).
//
// Every statement takes its values as bound parameters, so no address,
// name or id can change a statement. Ids that are not 40 hexadecimal
// digits change nothing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
class mini_log;

// The rows of one query. Each caller gets its own, so overlapping queries
// never read or free each other's rows.
class query_rows {
public:
    size_t size() const { return rows_.size(); }
    bool AtEnd() const { return cursor_ >= rows_.size(); }
    void Next() {
        if (cursor_ < rows_.size()) ++cursor_;
    }
    // The current row's value in the column of that exact name; empty when
    // there is no such column, no current row, or the value is NULL.
    std::string GetValue(std::string_view column) const;
    const std::vector<std::string>& columns() const { return columns_; }

private:
    friend class sqlite_db;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    size_t cursor_ = 0;
};

// A value bound to one "?" of a statement.
using sql_param = std::variant<std::string, int64_t>;

class sqlite_db {
public:
    sqlite_db() = default;
    ~sqlite_db() { Close(); }
    sqlite_db(const sqlite_db&) = delete;
    sqlite_db& operator=(const sqlite_db&) = delete;

    // Opens (creating) the file; with `delete_first` the file goes first.
    [[nodiscard]] bool Open(const std::wstring& path, bool delete_first);
    void Close();
    bool IsOpen() const;

    // One statement with its values bound to "?" in order. Exec answers
    // whether it ran; Query fills `rows` and answers their count (0 on
    // failure, with the error text set).
    bool Exec(std::string_view sql, const std::vector<sql_param>& params = {});
    size_t Query(std::string_view sql, const std::vector<sql_param>& params, query_rows& rows);
    // Several statements without values (schema set-up).
    bool ExecScript(std::string_view sql);

    bool Begin();
    bool Commit();
    bool Rollback();
    std::wstring GetError() const;
    const std::wstring& path() const { return path_; }

private:
    // Runs one statement under the lock; rows go to `rows` when given.
    bool Run(std::string_view sql, const std::vector<sql_param>& params, query_rows* rows);
    bool ExecLocked(const char* sql);
    void SetErrorFromDb();

    mutable std::mutex mutex_;  // the connection pointer and the error text
    sqlite3* db_ = nullptr;
    std::wstring path_;
    std::wstring error_;
};

// The CREATE TABLE statement of table `res`.
extern const char* const kResTableSql;

struct res_address {
    int res_style = 0;  // 0 local file, 1 resource address
    std::wstring view_name;
};

class res_store {
public:
    // The one object of the process, opening program directory +
    // "morvid.dll" on the first call.
    static res_store& Instance();

    // A store on a file of one's own (tests, tools).
    explicit res_store(const std::wstring& path);

    void SetLog(mini_log* log) { log_ = log; }

    // Normalises an address for its row; false when it is not storable.
    static bool ParseAddress(std::wstring_view address, res_address& out);

    bool Exists(std::wstring_view id);
    // 0, or -1 when the id or the address is rejected (nothing written).
    int Save(std::wstring_view id, std::wstring_view address, std::wstring_view cache_dir, int64_t total_size,
             std::wstring_view first_file);
    // Records how much of the resource is here; an unknown id changes nothing.
    void SetDownSize(std::wstring_view id, int64_t bytes);
    // 0; an id that is not 40 hexadecimal digits deletes nothing.
    int DeleteRes(std::wstring_view id);
    // The bencoded list of the rows whose res_style is 1, oldest first;
    // empty when there are none. A row whose file (its folder joined with
    // its file name) is not on disk lists "0" as its downloaded size.
    std::string GetResList();

    sqlite_db& db() { return db_; }

private:
    void OpenFile(const std::wstring& path);
    // Whether the file a row names is known to be absent (the stored bytes
    // of its folder and file name); false when the row names none.
    static bool RowFileMissing(const std::string& folder, const std::string& file);

    sqlite_db db_;
    std::mutex save_mutex_;  // one existence test and its save at a time
    std::wstring path_;
    mini_log* log_ = nullptr;
};
