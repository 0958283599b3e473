#pragma once
// Another user (65534) that takes every name the player and its service use
// before they start, in the calling thread's network namespace: the abstract
// addresses and the shared-memory file they once used (the file naming a
// window of the stranger's own), and its own objects of the same names.
// finish() says, bit by bit, what of ours reached it (0: nothing). Needs
// root.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/named_object.h"
#include "platform/ipc/window_post.h"
#include "player/start_up.h"
#include "tests/support/other_user.h"

namespace kavo_test {

class player_names_squatter {
public:
    player_names_squatter() {
        struct stat ns {};
        ::stat("/proc/self/ns/net", &ns);
        const std::string uid = std::to_string(::geteuid());
        const std::string old_share =
            "kavo." + uid + "." + std::to_string(ns.st_ino) + "._BB1A2011-2CD4-4ee8-8E19-A69E27B566AA_";
        old_share_path_ = "/dev/shm/" + old_share;
        // A file of that name left by an earlier run (network namespaces
        // reuse their numbers) is not the stranger's to take.
        ::unlink(old_share_path_.c_str());
        other_ =
            std::make_unique<stranger>([this, uid, old_share] { squat(uid, old_share); }, [this] { return check(); });
    }
    ~player_names_squatter() {
        other_.reset();
        ::unlink(old_share_path_.c_str());
    }
    bool ready() const { return other_->ready(); }
    int finish() { return other_->finish(); }

private:
    static constexpr uint32_t kTheirWindow = 0x40001234u;

    static void names_window(void* block) {
        std::memcpy(static_cast<char*>(block) + morvid::kShareWindowOffset, &kTheirWindow, sizeof kTheirWindow);
    }
    static bool untouched(const void* block) {
        const auto* p = static_cast<const uint8_t*>(block);
        return std::all_of(p, p + morvid::kShareWindowOffset, [](uint8_t b) { return b == 0; });
    }

    void squat(const std::string& uid, const std::string& old_share) {
        namespace pf = kavo::platform;
        const std::string window_name = pf::window_post_name(kTheirWindow);
        for (const std::string& name : {std::string(morvid::kInstanceEventName), window_name, "shm//" + old_share,
                                        std::string("F95CBA8A-CB20-433c-B293-1FAC18E0CDE9"),
                                        std::string("773FAE7F-DB20-48f9-A9BC-BE3709717FCE")}) {
            const int fd = bind_abstract("kavo/" + uid + "/" + name);
            if (fd < 0) ::_exit(90);
            sockets_.push_back(fd);
        }
        const int f = ::open(old_share_path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (f < 0 || ::ftruncate(f, morvid::kInstanceShareSize) != 0) ::_exit(91);
        void* block = ::mmap(nullptr, morvid::kInstanceShareSize, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
        if (block == MAP_FAILED) ::_exit(92);
        names_window(block);
        ::munmap(block, morvid::kInstanceShareSize);
        ::fchmod(f, 0666);
        ::close(f);
        event_ = pf::named_event::Create(morvid::kInstanceEventName, false);
        share_ = pf::shared_mapping::Create(morvid::kInstanceShareName, morvid::kInstanceShareSize);
        post_ = pf::object_socket::Bind(window_name, SOCK_DGRAM);
        if (!event_ || !share_ || !post_) ::_exit(93);
        names_window(share_->data());
    }

    int check() {
        int reached = 0;
        for (int fd : sockets_)
            if (has_datagram(fd)) reached |= 1;
        if (has_datagram(post_->fd())) reached |= 2;
        if (event_->Wait(std::chrono::milliseconds(0))) reached |= 4;
        if (!untouched(share_->data())) reached |= 8;
        const int f = ::open(old_share_path_.c_str(), O_RDONLY);
        void* block = ::mmap(nullptr, morvid::kInstanceShareSize, PROT_READ, MAP_SHARED, f, 0);
        if (block == MAP_FAILED || !untouched(block)) reached |= 16;
        event_.reset();  // its own names go with it
        share_.reset();
        post_.reset();
        return reached;
    }

    std::string old_share_path_;
    std::vector<int> sockets_;
    std::unique_ptr<kavo::platform::named_event> event_;
    std::unique_ptr<kavo::platform::shared_mapping> share_;
    std::unique_ptr<kavo::platform::object_socket> post_;
    std::unique_ptr<stranger> other_;
};

}  // namespace kavo_test
