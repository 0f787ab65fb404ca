/*
 * Finds who owns a TCP socket by two separate routes. The table route splits the proc text into
 * fields and decodes them into TcpSocket rows; find_port_listener filters those rows, looks for
 * the row's inode among process descriptors and names the program behind the pid. The netlink
 * route sends one request for one connection and takes the uid from the reply, without reading the
 * tables. Nothing is kept between calls, so an answer is a snapshot that may be stale once
 * returned.
 */
#include "platform/socket_table.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/fs.hpp"

namespace lwcore::platform {

namespace {

// The returned views point into the line's text, which must outlive them. A run of blanks counts
// as one separator, so a blank line gives an empty list.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Succeeds only when the whole text is one number that fits T: empty text, trailing characters and
// overflow fail. 1F90 is refused in base 10 and read as 8080 in base 16.
template <class T>
bool parse_number(std::string_view text, T& out, int base) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the hexadecimal of its value in host order,
// so the word's bytes are those of the number as it lies in memory.
std::optional<std::string> address_text(std::string_view hex, bool ipv6) {
    const std::size_t words = ipv6 ? 4 : 1;
    // Eight digits a word, so 8 for IPv4 and 32 for IPv6; the exact length keeps the substr calls
    // below in range.
    if (hex.size() != words * 8) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t value = 0;
        if (!parse_number(hex.substr(w * 8, 8), value, 16)) return std::nullopt;
        // On a little-endian machine 0100007F is stored as the bytes 7F 00 00 01, which inet_ntop
        // prints as 127.0.0.1.
        std::memcpy(bytes.data() + w * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

bool parse_endpoint(std::string_view field, bool ipv6, std::string& address, std::uint16_t& port) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    auto text = address_text(field.substr(0, colon), ipv6);
    if (!text || !parse_number(field.substr(colon + 1), port, 16)) return false;
    address = std::move(*text);
    return true;
}

}  // namespace

std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6) {
    std::vector<TcpSocket> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        const auto f = fields_of(text.substr(at, nl - at));
        at = nl + 1;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
        TcpSocket s;
        s.ipv6 = ipv6;
        if (!parse_endpoint(f[1], ipv6, s.local_address, s.local_port)) continue;
        if (!parse_endpoint(f[2], ipv6, s.remote_address, s.remote_port)) continue;
        // The state is hexadecimal, so 0A is 10, a listener, while uid and inode are decimal.
        if (!parse_number(f[3], s.state, 16) || !parse_number(f[7], s.uid, 10) || !parse_number(f[9], s.inode, 10))
            continue;
        out.push_back(std::move(s));
    }
    return out;
}

fdn::Result<std::vector<TcpSocket>> read_tcp_sockets() {
    std::vector<TcpSocket> all;
    for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        auto text = fdn::read_file(path);
        if (!text) {
            if (text.error().code == ENOENT) continue;
            // Rows already collected are dropped here, so a caller never takes half a listing for
            // the whole.
            return fdn::fail(text.error().in(std::string("cannot read ") + path));
        }
        auto rows = parse_tcp_table(*text, ipv6);
        all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return all;
}

namespace {

// The address and port of an endpoint as socket diagnostics carry them (network byte order).
bool put_endpoint(const sockaddr_storage& s, __be32 (&address)[4], __be16& port) {
    if (s.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        // IPv4 fills the first word only; the others keep the zeros the message was initialised
        // with. No byte swap is needed, since a sockaddr already holds address and port in network
        // order.
        address[0] = in->sin_addr.s_addr;
        port = in->sin_port;
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        std::memcpy(address, &in6->sin6_addr, sizeof in6->sin6_addr);
        port = in6->sin6_port;
        return true;
    }
    return false;
}

fdn::Error diag_error(int code) { return fdn::OsError::from_errno(code).in("socket diagnostics failed"); }

}  // namespace

fdn::Result<std::optional<std::uint32_t>> query_tcp_socket_uid(const sockaddr_storage& local,
                                                               const sockaddr_storage& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // Header and request go out as one block, so padding would shift or lengthen what the kernel
    // parses; this stops the build if there is any.
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    inet_diag_req_v2& r = message.request;
    if (local.ss_family != remote.ss_family || !put_endpoint(local, r.id.idiag_src, r.id.idiag_sport) ||
        !put_endpoint(remote, r.id.idiag_dst, r.id.idiag_dport))
        return fdn::fail("socket diagnostics need two IPv4 or two IPv6 endpoints");
    r.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // No cookie is known beforehand, so the lookup goes by the endpoints and not by one particular
    // socket instance.
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // Without NLM_F_DUMP the kernel looks up this one socket by its 4-tuple.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return fdn::fail(diag_error(errno));
    // Closes the descriptor on each return below. The errno given to diag_error is read before
    // this runs, so close cannot overwrite it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return fdn::fail(diag_error(errno));

    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = 0;
    for (;;) {
        // The kernel answers an exact lookup while it takes the request; the wait only guards a
        // kernel that never does.
        pollfd p{fd, POLLIN, 0};
        // Waits up to 1000 ms, afresh after a signal. A result of 0 means the time ran out and
        // sets no errno, hence ETIMEDOUT.
        const int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fdn::fail(diag_error(ready == 0 ? ETIMEDOUT : errno));
        n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fdn::fail(diag_error(n < 0 ? errno : ECONNRESET));
        break;
    }
    // One answer: the socket, or an error (ENOENT: no such socket).
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fdn::fail(diag_error(EPROTO));
            // The kernel sends the errno negated: -2 becomes 2, ENOENT, which is an answer of none
            // and not a failure. Code 0 is an acknowledgement, which the request did not ask for,
            // so it counts as a protocol error.
            const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            if (code == ENOENT) return std::optional<std::uint32_t>();
            return fdn::fail(diag_error(code == 0 ? EPROTO : code));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A lookup that finds no connection may answer with a listener on the local end; a closed
        // connection's remainder (time-wait) has no owner.
        const auto state = static_cast<TcpState>(m->idiag_state);
        if (state == TcpState::listen || state == TcpState::time_wait || m->id.idiag_sport != r.id.idiag_sport ||
            m->id.idiag_dport != r.id.idiag_dport)
            return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(m->idiag_uid);
    }
    return std::optional<std::uint32_t>();
}

// Matches descriptors by link target: inode 4242 is sought as socket:[4242]. The walk goes through
// one process after another until a match, so its cost grows with the processes and their open
// descriptors.
std::optional<int> socket_owner_pid(std::uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<int> found;
    while (!found) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        int pid = 0;
        if (!parse_number(std::string_view(e->d_name), pid, 10) || pid <= 0) continue;
        const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;
        while (const dirent* d = ::readdir(fds)) {
            if (d->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_dir + "/" + d->d_name;
            // readlink adds no terminator, so the length comes from n. A longer target is cut to
            // 64 bytes but cannot match by accident, as the wanted text has at most 29: 8 before
            // the number, up to 20 digits and 1 after.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

std::optional<std::string> process_program_name(int pid) {
    if (pid <= 0) return std::nullopt;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Cut before the last component is taken: /opt/app (deleted) becomes /opt/app, then app.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<PortHolder> find_port_listener(std::uint16_t port) {
    auto sockets = read_tcp_sockets();
    if (!sockets) return std::nullopt;
    for (const auto& s : *sockets) {
        // These tests come first so that the costly walk of /proc runs only for listeners on this
        // port. Inode 0 identifies no socket to look for.
        if (!s.listening() || s.local_port != port || s.inode == 0) continue;
        // A listener whose holder cannot be found does not end the search, since a later row for
        // the same port may still give one.
        if (auto pid = socket_owner_pid(s.inode)) return PortHolder{*pid, process_program_name(*pid)};
    }
    return std::nullopt;
}

}  // namespace lwcore::platform
