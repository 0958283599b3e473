#pragma once
// A small NATed network made of network namespaces, for tests against the
// kernel's own NAT and a real UPnP gateway:
//
//   client ns  192.0.2.2/24 --- 192.0.2.1/24  router ns  203.0.113.1/24 --- internet ns
//                                             (nftables NAT)               203.0.113.10/24, .11/24
//
// Names carry the process id, so parallel tests never meet. Everything the
// lab creates (namespaces, and the processes it starts in them) is removed
// by its destructor, also when a test fails half-way.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace rdv_test {

class nat_lab {
public:
    static constexpr const char* kClientIp = "192.0.2.2";
    static constexpr const char* kRouterInside = "192.0.2.1";
    static constexpr const char* kRouterOutside = "203.0.113.1";
    static constexpr const char* kInternetIp1 = "203.0.113.10";
    static constexpr const char* kInternetIp2 = "203.0.113.11";

    // The router's rules as nft statements for its postrouting, prerouting
    // and input chains; the outside interface is named by the placeholder OUT.
    struct rules {
        std::string postrouting, prerouting, input;
    };

    explicit nat_lab(const rules& router);
    ~nat_lab();
    nat_lab(const nat_lab&) = delete;
    nat_lab& operator=(const nat_lab&) = delete;

    // False (with why()) when namespaces cannot be made here.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // Runs `fn` on a thread that has entered namespace `ns` ("client",
    // "router", "internet"); sockets and threads it creates live there.
    bool run_in(const std::string& ns, const std::function<void()>& fn);
    // Starts a program inside a namespace; stopped by the destructor.
    pid_t spawn_in(const std::string& ns, const std::vector<std::string>& argv, const std::string& output_file = "");
    // Runs a command inside a namespace and waits; its exit status.
    int exec_in(const std::string& ns, const std::vector<std::string>& argv);
    std::string name(const std::string& ns) const { return prefix_ + ns; }
    std::string outside_if() const { return prefix_ + "o"; }
    std::string inside_if() const { return prefix_ + "i"; }

    // The routers the tests use.
    // Masquerade alone. Unsolicited datagrams to the router leave conntrack
    // entries behind, so a later outgoing flow to their sender cannot keep
    // its port: the NAT behaves as a symmetric one towards that sender.
    static rules masquerade();
    // Masquerade behind the usual home-router firewall that drops
    // unsolicited input before it is tracked: ports are kept.
    static rules masquerade_firewalled();
    static rules random_fully();
    // Static SNAT plus DNAT of every port: a full cone.
    static rules full_cone();

private:
    bool setup(const rules& router);

    std::string prefix_;
    bool ok_ = false;
    std::string why_;
    std::vector<pid_t> children_;
};

}  // namespace rdv_test
