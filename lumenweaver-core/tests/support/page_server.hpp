#pragma once
// A stand-in for a pack backend that serves pages: fixed HTML bodies by path on 127.0.0.1 and a port
// the system picks, for tests whose windows show a workbench or an app page.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lwcore::test {

// Headers by path.
struct PageHeaders {
    explicit PageHeaders(std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_path)
        : by_path(std::move(by_path)) {}
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_path;
};

class PageServer {
public:
    // Path ("/", "/app-browser/") to HTML body; any other path is 404.
    explicit PageServer(std::map<std::string, std::string> pages);
    // The same, and a path of `headers` answers with those headers too; with a "Location" among them
    // it is a 302 redirect there.
    PageServer(std::map<std::string, std::string> pages, const PageHeaders& headers);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // 0 when the server could not be started.
    std::uint16_t port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace lwcore::test
