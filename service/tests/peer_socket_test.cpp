// The play protocol's dispatcher over a recording connection: framing,
// every command's reply, codes outside the table and hostile heads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/mini_log.h"
#include "service/peer_socket.h"
#include "service/task_manager.h"
#include "support/play_client.h"

namespace {

using play_test::request;
using play_test::text_payload;

const std::string kId = "0123456789abcdef0123456789abcdef01234567";

// Records every send; can be told to cut sends short.
class recording_connection : public play_connection {
public:
    // When the connection is closed, this reports failure and records nothing. With short_sends
    // on, it sends only half the bytes, rounded down. A 69-byte head therefore becomes a 34-byte
    // send, which is the 34 the short-send test finds in the log.
    int Send(const void* data, int length) override {
        if (!open) return -1;
        int n = short_sends ? length / 2 : length;
        sends.emplace_back(static_cast<const char*>(data), static_cast<size_t>(n));
        return n;
    }
    // Recv always fails, so the peer only ever sees the bytes the tests hand it through Feed.
    int Recv(void*, int) override { return -1; }
    int LastError() const override { return 0; }
    void Close() override { open = false; }
    void Interrupt() override {}
    bool IsOpen() const override { return open; }

    bool open = true;
    bool short_sends = false;
    std::vector<std::string> sends;
};

class fake_backend : public task_backend {
public:
    std::string GetAdInfo() override { return ad; }
    std::string GetResList() override { return list; }
    void DeleteRes(std::wstring_view id) override { deleted.emplace_back(id); }
    void SetPendingHash(std::string_view) override {}
    std::string ad, list;
    std::vector<std::wstring> deleted;
};

class PeerSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = std::make_unique<kavo_test::sandbox>("peer");
        dir_ = box_->dir();
        log_ = std::make_unique<mini_log>(to_w(dir_ + "log/quorra.log"), true);
        auto backend = std::make_unique<fake_backend>();
        // The raw pointer is taken before the backend's ownership moves into the options. It stays
        // valid for as long as manager_ lives.
        backend_ = backend.get();
        task_manager::options opts;
        opts.backend = std::move(backend);
        opts.program_dir = to_w(dir_);
        manager_ = std::make_unique<task_manager>(log_.get(), std::move(opts));
        auto conn = std::make_unique<recording_connection>();
        conn_ = conn.get();
        peer_ = std::make_unique<peer_socket>(log_.get(), manager_.get(), std::move(conn));
        file_ = play_test::random_bytes(5000, 7);
        file_path_ = dir_ + "clip.bin";
        play_test::write_file(file_path_, file_);
    }
    // Objects are destroyed in the reverse of their construction order. The peer was given raw
    // pointers to the manager and the log, so it must go before them, and the sandbox that owns
    // the folder goes last.
    void TearDown() override {
        peer_.reset();
        manager_.reset();
        log_.reset();
        box_.reset();
    }
    // A fresh connection, task manager and log in a new folder.
    void Fresh() {
        // Loops call this so that each case starts with an open connection, empty sends and a log
        // that holds only its own lines.
        TearDown();
        SetUp();
    }
    static std::wstring to_w(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    void Feed(const std::string& bytes) { peer_->Feed(bytes.data(), static_cast<int>(bytes.size())); }
    // The replies sent so far, each parsed from its send.
    PLAY_HEAD HeadOf(size_t i) const { return PLAY_HEAD::Parse(conn_->sends.at(i).data()); }
    std::vector<std::string> Log() const { return play_test::log_messages(dir_ + "log/quorra.log"); }
    // Opens the 5000-byte clip under kId, then drops the play reply so that later assertions count
    // only their own sends.
    void PlayFile() {
        Feed(request(0x2002, kId, text_payload(file_path_)));
        conn_->sends.clear();
    }

    std::unique_ptr<kavo_test::sandbox> box_;
    std::string dir_, file_, file_path_;
    std::unique_ptr<mini_log> log_;
    fake_backend* backend_ = nullptr;
    std::unique_ptr<task_manager> manager_;
    recording_connection* conn_ = nullptr;
    std::unique_ptr<peer_socket> peer_;
};

TEST_F(PeerSocketTest, LocalFileCommandsAnswerAsTheTableSays) {
    Feed(request(0x2002, kId, text_payload(file_path_)));
    ASSERT_EQ(conn_->sends.size(), 1u);
    // 69 bytes is a bare head with no payload: 4+4+8+8+4 bytes of numbers followed by a 41-byte id
    // field.
    EXPECT_EQ(conn_->sends[0].size(), 69u);
    EXPECT_EQ(HeadOf(0).value, 0);  // local file
    auto log = Log();
    EXPECT_TRUE(play_test::has_line(log, " "));
    EXPECT_TRUE(play_test::has_line(log, "play hash: " + kId));
    conn_->sends.clear();

    struct row {
        int32_t fun;
        int32_t value = 0;
        int64_t pos = 0;
        int32_t want_value;
        int64_t want_pos;
        double want_rate;
    };
    // Each row lists a command, the value and pos it is sent with, and the reply it expects. The
    // seek row sends pos 4000 and expects that same 4000 echoed back.
    const row rows[] = {
        {0x2006, 0, 0, 0, 5000, 0.0},     // size
        {0x2007, 0, 0, 1, 0, 0.0},        // is_init
        {0x2008, 0, 0, 0, 5000, 0.0},     // download_size
        {0x2009, 0, 0, 0, 0, 0.0},        // download_rate
        {0x2004, 0, 4000, 0, 4000, 0.0},  // seek
        {0x2011, 0, 0, 0, 0, 0.0},        // close_buffer_info
        {0x2014, 0, 0, 0, 0, 0.0},        // get_play_state
    };
    // Every reply in this loop is a bare head: fun 0, an empty id and no payload, with the answer
    // carried in value, pos or rate.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fun);
        conn_->sends.clear();
        Feed(request(r.fun, kId, {}, r.value, r.pos));
        ASSERT_EQ(conn_->sends.size(), 1u);
        ASSERT_EQ(conn_->sends[0].size(), 69u);
        PLAY_HEAD h = HeadOf(0);
        EXPECT_EQ(h.fun, 0);
        EXPECT_EQ(h.value, r.want_value);
        EXPECT_EQ(h.pos, r.want_pos);
        EXPECT_EQ(h.rate, r.want_rate);
        EXPECT_EQ(h.datalen, 0);
        EXPECT_EQ(h.Id(), "");
    }

    // Read after the seek to 4000: head, then the data in a second send.
    conn_->sends.clear();
    // The request asks for 2000 bytes at position 4000 of a 5000-byte file. Only 1000 bytes are
    // left, so value and datalen are both 1000, and the second send holds bytes 4000 to 4999.
    Feed(request(0x2005, kId, {}, 2000));
    ASSERT_EQ(conn_->sends.size(), 2u);
    EXPECT_EQ(HeadOf(0).value, 1000);
    EXPECT_EQ(HeadOf(0).datalen, 1000);
    EXPECT_EQ(conn_->sends[1], file_.substr(4000));

    // get_buffer_info on a local file: 81 bytes, 0, 0, not buffering.
    conn_->sends.clear();
    Feed(request(0x2010, kId));
    ASSERT_EQ(conn_->sends.size(), 1u);
    // 81 bytes is the 69-byte head plus three 4-byte fields. For a local file all of them are
    // zero.
    EXPECT_EQ(conn_->sends[0], std::string(81, '\0'));

    conn_->sends.clear();
    Feed(request(0x2003, kId));
    ASSERT_EQ(conn_->sends.size(), 1u);
    EXPECT_EQ(HeadOf(0).value, 0);
    EXPECT_TRUE(play_test::has_line(Log(), "stop_task " + kId + ", 0"));
}

TEST_F(PeerSocketTest, RequestsForAnIdWithoutTaskGetTheNoTaskReplies) {
    struct row {
        int32_t fun;
        int32_t want_value;
        int64_t want_pos;
    };
    // Some commands signal a missing task with -1 in value, others with -1 in pos. The query
    // commands answer with zeros.
    const row rows[] = {
        {0x2003, -1, 0}, {0x2004, 0, -1}, {0x2005, -1, 0}, {0x2006, 0, -1},
        {0x2007, 0, 0},  {0x2008, 0, 0},  {0x2009, 0, 0},  {0x2014, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fun);
        conn_->sends.clear();
        // The read asks for 100 bytes, a count inside the allowed range. Its -1 therefore comes
        // from the missing task and not from the count check.
        Feed(request(r.fun, kId, {}, r.fun == 0x2005 ? 100 : 0, 10));
        ASSERT_EQ(conn_->sends.size(), 1u);  // a failed read sends no data
        PLAY_HEAD h = HeadOf(0);
        EXPECT_EQ(h.value, r.want_value);
        EXPECT_EQ(h.pos, r.want_pos);
        EXPECT_EQ(h.datalen, 0);
    }
    conn_->sends.clear();
    Feed(request(0x2010, kId));
    ASSERT_EQ(conn_->sends.size(), 1u);
    std::string want(81, '\0');
    // Byte 77 is 69+8, the low byte of the third field after the head, which is the buffering
    // flag.
    want[77] = 1;  // buffering
    EXPECT_EQ(conn_->sends[0], want);

    // A resource address gets no task until the engine can play it.
    conn_->sends.clear();
    // The address is well formed, with a 40-character hash. It still gets -1, and the connection
    // stays open.
    Feed(request(0x2002, kId, text_payload("qvtp://x|" + std::string(40, 'a') + "|name")));
    ASSERT_EQ(conn_->sends.size(), 1u);
    EXPECT_EQ(HeadOf(0).value, -1);
    EXPECT_TRUE(conn_->open);
}

TEST_F(PeerSocketTest, PayloadCommandsCarryTheirTextsWhole) {
    // The advert text is 3003 bytes long, so the reply's datalen and its payload must carry all of
    // it.
    backend_->ad = std::string(3000, 'x') + "end";  // larger than any fixed buffer
    backend_->list =
        "l"
        "d4:file3:abce"
        "e";
    // Four requests arrive in one chunk: advert, resource list, delete for kId, and set cache
    // path. They are answered in that order, one send each.
    Feed(request(0x2015) + request(0x2016) + request(0x2017, kId) + request(0x2013, {}, text_payload("/srv/cache/")));
    ASSERT_EQ(conn_->sends.size(), 4u);
    EXPECT_EQ(HeadOf(0).datalen, 3003);
    EXPECT_EQ(conn_->sends[0].substr(69), backend_->ad);
    EXPECT_EQ(HeadOf(1).datalen, static_cast<int>(backend_->list.size()));
    EXPECT_EQ(conn_->sends[1].substr(69), backend_->list);
    // Delete and set cache path answer with an all-zero head and nothing after it.
    EXPECT_EQ(conn_->sends[2], std::string(69, '\0'));
    ASSERT_EQ(backend_->deleted.size(), 1u);
    EXPECT_EQ(backend_->deleted[0], std::wstring(kId.begin(), kId.end()));
    EXPECT_EQ(conn_->sends[3], std::string(69, '\0'));
    EXPECT_EQ(manager_->GetCachePath(), L"/srv/cache/");

    // Empty texts: heads alone.
    backend_->ad.clear();
    backend_->list.clear();
    conn_->sends.clear();
    Feed(request(0x2015) + request(0x2016));
    ASSERT_EQ(conn_->sends.size(), 2u);
    EXPECT_EQ(conn_->sends[0], std::string(69, '\0'));
    EXPECT_EQ(conn_->sends[1], std::string(69, '\0'));

    // An empty cache folder is answered but keeps the folder there is.
    conn_->sends.clear();
    // An empty path is answered, but the cache path set earlier stays in place.
    Feed(request(0x2013, {}, text_payload("")));
    ASSERT_EQ(conn_->sends.size(), 1u);
    EXPECT_EQ(manager_->GetCachePath(), L"/srv/cache/");
}

TEST_F(PeerSocketTest, FramingHandlesBatchesAndSplitHeads) {
    PlayFile();
    // Two requests in one chunk, answered in order; hello is not answered.
    Feed(request(0x2006, kId) + request(0x2001) + request(0x2007, kId));
    ASSERT_EQ(conn_->sends.size(), 2u);
    EXPECT_EQ(HeadOf(0).pos, 5000);
    EXPECT_EQ(HeadOf(1).value, 1);

    // One byte at a time: answered once the last byte arrived.
    conn_->sends.clear();
    std::string r = request(0x2013, {}, text_payload("/a/b/")) + request(0x2006, kId);
    for (size_t i = 0; i < r.size(); ++i) {
        Feed(r.substr(i, 1));
        // The first request is 75 bytes, a 69-byte head plus 6 payload bytes for the
        // five-character path. Nothing is sent before byte 74, one reply is sent from then on, and
        // both replies are out after the last byte.
        size_t want = i + 1 >= r.size() ? 2 : (i + 1 >= 69 + 6 ? 1 : 0);
        ASSERT_EQ(conn_->sends.size(), want) << "after byte " << i;
    }
    EXPECT_EQ(manager_->GetCachePath(), L"/a/b/");
}

TEST_F(PeerSocketTest, CodesOutsideTheTableCloseWithoutReply) {
    // Codes just outside each block of the table are included, along with zero, a negative code
    // and the largest int.
    const int32_t codes[] = {0, 1, 0x2000, 0x200A, 0x200C, 0x200F, 0x2012, 0x2018, -0x2005, 0x7fffffff};
    for (int32_t code : codes) {
        SCOPED_TRACE(code);
        Fresh();
        // A valid size request follows the unknown code. It must not be answered either, because
        // the connection closes first.
        Feed(request(code, kId) + request(0x2006, kId));
        EXPECT_TRUE(conn_->sends.empty());
        EXPECT_FALSE(conn_->open);
        auto log = Log();
        EXPECT_TRUE(
            play_test::has_line(log, "default fun: " + std::to_string(code) + ", clear: 138, PLAY_HEAD size: 69"));
        EXPECT_TRUE(play_test::has_line(log, "clear: 0"));
    }
}

TEST_F(PeerSocketTest, LengthsNoCommandNeedsCloseTheConnection) {
    // Every one of these is negative or above kPlayPayloadMax. Each closes the connection with no
    // reply, even though 100 payload bytes follow.
    const int32_t lengths[] = {-1, -69, INT32_MIN, kPlayPayloadMax + 1, INT32_MAX};
    for (int32_t len : lengths) {
        SCOPED_TRACE(len);
        Fresh();
        PLAY_HEAD h;
        h.fun = 0x2002;
        h.datalen = len;
        h.SetId(kId);
        Feed(h.Bytes() + std::string(100, 'a'));
        EXPECT_TRUE(conn_->sends.empty());
        EXPECT_FALSE(conn_->open);
    }
}

TEST_F(PeerSocketTest, ReadCountsOutsideTheBufferAreRefused) {
    PlayFile();
    struct row {
        int32_t count;
        int32_t want;
    };
    // Counts below zero or above kPlayReadMax are refused with -1 and no data, and the connection
    // stays open. A count of 0 gets a head alone. A count of kPlayReadMax returns the whole
    // 5000-byte file.
    const row rows[] = {{-1, -1},        {INT32_MIN, -1}, {kPlayReadMax + 1, -1},
                        {INT32_MAX, -1}, {0, 0},          {kPlayReadMax, 5000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        // The position is rewound to 0 before each row, so every read starts at the beginning of
        // the file.
        ASSERT_EQ(manager_->Seek(std::wstring(kId.begin(), kId.end()), 0), 0);
        conn_->sends.clear();
        Feed(request(0x2005, kId, {}, r.count));
        ASSERT_FALSE(conn_->sends.empty());
        EXPECT_EQ(HeadOf(0).value, r.want);
        EXPECT_EQ(HeadOf(0).datalen, std::max(r.want, 0));
        EXPECT_EQ(conn_->sends.size(), r.want > 0 ? 2u : 1u);
        EXPECT_TRUE(conn_->open);
    }
}

TEST_F(PeerSocketTest, TextsAreReadOnlyWithinTheirBytes) {
    // An id that fills all 41 bytes of the hash field without a 0 byte.
    const std::string long_id(41, 'f');
    PLAY_HEAD h;
    h.fun = 0x2002;
    // All 41 id bytes are 'f', with no 0 byte to end the text.
    h.hash.fill('f');
    // The path is sent without a 0 byte at its end, so its length comes from datalen alone.
    h.datalen = static_cast<int32_t>(file_path_.size());  // no 0 byte at the end
    // The next request's bytes follow at once; a reader that ran past the
    // payload would take them into the address.
    PLAY_HEAD size = h;
    size.fun = 0x2006;
    size.datalen = 0;
    Feed(h.Bytes() + file_path_ + size.Bytes());
    ASSERT_EQ(conn_->sends.size(), 2u);
    EXPECT_EQ(HeadOf(0).value, 0);   // the file was found
    EXPECT_EQ(HeadOf(1).pos, 5000);  // under the 41-character id
    // The task is registered under the full 41-character id, not one cut short or run on into the
    // next head.
    EXPECT_EQ(manager_->GetType(std::wstring(long_id.begin(), long_id.end())), 0);
}

TEST_F(PeerSocketTest, ShortSendsCloseExceptAfterPlayAndStop) {
    PlayFile();
    conn_->short_sends = true;
    // A stop for an id with no task still gets a half-sent reply. The connection stays open and
    // only the error is logged.
    Feed(request(0x2003, "nothing"));
    EXPECT_TRUE(conn_->open);
    EXPECT_TRUE(play_test::has_line(Log(), "stop send_data error, 34<<"));
    // The size reply is also cut to 34 bytes, and this time the connection is closed.
    Feed(request(0x2006, kId));
    EXPECT_FALSE(conn_->open);
    EXPECT_TRUE(play_test::has_line(Log(), "size send_data error, 34<<"));
}

}  // namespace
