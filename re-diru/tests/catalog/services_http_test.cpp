// Service start and factory summary through a running re-diru, over registry files, a component
// index and services written here: sh services, a listener that holds a start port, and a fixed-reply
// loopback peer standing in for the factory service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "foundation/fs.hpp"
#include "support/child_processes.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/loopback.hpp"
#include "support/service_process.hpp"
#include "support/shared_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rediru::testing;

// Each test writes a registry file into the shared service's home folder, sends requests over HTTP
// and compares status and exact body, then looks at the logs, child processes or requests that
// follow. The registry is read anew for a request, so a test can replace the file without a
// restart. The service outlives a single test, so TearDown removes what one test wrote before the
// next begins. Started programs run on after the reply, so their effects are polled for.
const std::string kNote = "已发起启动（探测以端口看板为准，数秒后刷新）";

// A socket listening on a free loopback port until the object goes.
class HeldPort {
public:
    HeldPort() {
        // Port 0 lets the system pick a free port, which bound_port then reads back.
        fd_ = fdn::test::listen_on_loopback(0, 4);
        // The destructor does not run for an object whose constructor throws, so the negative
        // descriptor is never closed.
        if (fd_ < 0) throw std::runtime_error("cannot hold a port");
        port_ = fdn::test::bound_port(fd_);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::string service(const std::string& id, const std::string& more) {
    // As in the registry tests, the added members must bring their own leading comma.
    return R"({"id":")" + id + R"(","name":"n","layer":"l","kind":"k")" + more + "}";
}

std::string sh_launch(const std::string& script, const std::string& cwd = "", const std::string& env = "{}") {
    // The script goes into a JSON string as it is, so its quotes must already be escaped for JSON;
    // env is a JSON object in text form.
    return R"(,"launch":{"cwd":")" + cwd + R"(","cmd":["sh","-c",")" + script + R"("],"env":)" + env + "}";
}

class ServicesHttp : public SharedServiceTest {
protected:
    void TearDown() override {
        // Removing Documents takes away both the registry and the component index; the next line
        // removes the logs, whose absence StartRefusals checks.
        fs::remove_all(tmp_->path().string() + "/home/Documents");
        fs::remove_all(svc_->state_root() + "/state");
    }

    static void registry(const std::string& services) {
        tmp_->write("home/Documents/LW-Product-Workspace/service-registry.json",
                    R"({"schema":"lw-service-registry-export/v1","services":[)" + services + "]}");
    }
    static void component_index(const std::string& text) {
        tmp_->write("home/Documents/LWCode-Lite-tessery/.lw-code/local-services/factory/component-root/component-index.json",
                    text);
    }
    // The id goes into the path unchanged, so a caller must percent-encode a slash, as in
    // "..%2Fx".
    static HttpReply start(const std::string& id) { return svc_->post("/api/services/" + id + "/start", ""); }
    static std::string log_path(const std::string& id) { return svc_->state_root() + "/state/service-logs/" + id + ".log"; }
};

TEST_F(ServicesHttp, WithoutARegistryFile) {
    auto summary = svc_->get("/api/factory/summary");
    EXPECT_EQ(summary.status, 200);
    // The summary treats a missing registry as a normal answer with status 200 and available
    // false, whereas starting a service fails with 500.
    EXPECT_EQ(summary.body, R"x({"available":false,"error":"registry 不可读: No such file or directory (os error 2)"})x");
    auto started = start("hello");
    EXPECT_EQ(started.status, 500);
    EXPECT_EQ(started.body, R"x({"error":"registry: No such file or directory (os error 2)","ok":false})x");
    tmp_->write("home/Documents/LW-Product-Workspace/service-registry.json", R"({"schema":"lw-service-registry-export/v1"})");
    EXPECT_EQ(start("hello").body,
              R"({"error":"registry: registry JSON: missing field `services` at line 1 column 42","ok":false})");
    EXPECT_EQ(svc_->get("/api/factory/summary").body,
              R"({"available":false,"error":"registry JSON: missing field `services` at line 1 column 42"})");
}

TEST_F(ServicesHttp, StartedServicesLogAndLeaveNoZombie) {
    // Nothing may listen on the port of hello, or its start would be refused with 409.
    const fdn::test::ReservedPort reserved;
    const std::uint16_t free = reserved.port();
    fs::create_directories(tmp_->path().string() + "/work");
    // The two dup entries show that the first is started. In the last script the C++ text \\\" is
    // \" in JSON and a plain quote for the shell. Its env names LW_SVC twice, so "b" is expected,
    // and its HOME must replace the one inherited from the service.
    registry(service("hello", R"(,"realPort":)" + std::to_string(free) + sh_launch("echo hi")) + "," +
             service("dup", sh_launch("echo first")) + "," + service("dup", sh_launch("echo second")) + "," +
             service("where", R"(,"realPort":1,"managed":true)" +
                                  sh_launch("echo \\\"$LW_SVC|$HOME|$(pwd)\\\"", tmp_->path().string() + "/work",
                                            R"({"LW_SVC":"a","LW_SVC":"b","HOME":"/elsewhere"})")));
    auto hello = start("hello");
    ASSERT_EQ(hello.status, 200) << hello.body;
    // The reply confirms the launch and not a working server: echo never opens the port that is
    // reported.
    EXPECT_EQ(hello.body, R"({"id":"hello","log":")" + log_path("hello") + R"(","note":")" + kNote +
                              R"(","ok":true,"port":)" + std::to_string(free) + "}");
    // The log is written by the child after the reply, so it is polled; a file not there yet reads
    // as empty.
    EXPECT_TRUE(fdn::test::eventually([&] { return fdn::read_file(log_path("hello")).value_or("") == "hi\n"; }));

    ASSERT_EQ(start("dup").status, 200);
    ASSERT_EQ(start("dup").status, 200);  // nothing listens on its (absent) port: started again
    // Two lines show that a second start appends to the log and does not empty it.
    EXPECT_TRUE(fdn::test::eventually([&] { return fdn::read_file(log_path("dup")).value_or("") == "first\nfirst\n"; }));

    auto where = start("where");
    ASSERT_EQ(where.status, 200) << where.body;
    EXPECT_TRUE(where.body.ends_with(R"("ok":true,"port":null})")) << where.body;  // managed without devPort
    EXPECT_TRUE(fdn::test::eventually([&] {
        return fdn::read_file(log_path("where")).value_or("") == "b|/elsewhere|" + tmp_->path().string() + "/work\n";
    })) << fdn::read_file(log_path("where")).value_or("");

    // The scripts end by themselves, so the service has to collect each one; a child left
    // uncollected would stay a zombie and keep the count above 0.
    EXPECT_TRUE(fdn::test::eventually([&] { return zombie_children(svc_->pid()) == 0; }, std::chrono::seconds(5)));
}

TEST_F(ServicesHttp, StartRefusals) {
    // The socket has to stay open through all the requests, since it is what makes the two busy
    // services look as if they were running.
    HeldPort held;
    const std::string port = std::to_string(held.port());
    // Neither busy service is managed, so realPort decides for the first and devPort, as the
    // fallback, for the second. "../x" is a real entry with a launch, so its refusal is due to the
    // id and not to an unknown service.
    registry(service("busy", R"(,"realPort":)" + port + sh_launch("echo started")) + "," +
             service("busy-dev", R"(,"devPort":)" + port + sh_launch("echo started")) + "," +
             service("../x", sh_launch("echo escaped")) + "," + service("bare", "") + "," +
             service("nocmd", R"(,"launch":{"cwd":"","cmd":[]})") + "," +
             service("ghost", R"(,"launch":{"cwd":"","cmd":["/nonexistent/lw-service"]})"));
    const std::string busy = R"({"error":"端口 :)" + port + R"( 已在监听 — 服务疑似已运行，拒绝重复启动","ok":false})";
    struct Case {
        std::string id;  // as sent in the path
        int status;
        std::string body;
    } cases[] = {
        {"busy", 409, busy},
        {"busy-dev", 409, busy},
        {"nope", 404, R"({"error":"服务 'nope' 不在 service-registry","ok":false})"},
        {"..%2Fx", 400, R"({"error":"服务 id '../x' 不能用作日志文件名","ok":false})"},
        {"bare", 400,
         R"({"error":"服务 'bare' 未声明 launch，不能由 3510 启动（在 workspace service-registry 补 launch 后重导出）","ok":false})"},
        {"nocmd", 400, R"({"error":"服务 'nocmd' 的 launch.cmd 为空","ok":false})"},
    };
    for (const auto& c : cases) {
        auto r = start(c.id);
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
    }
    // None of these wrote anything: no log folder, and nothing beside it.
    EXPECT_FALSE(fs::exists(svc_->state_root() + "/state/service-logs"));
    // An id of "../x" used as a file name under service-logs would have ended up here, one folder
    // higher.
    EXPECT_FALSE(fs::exists(svc_->state_root() + "/state/x.log"));

    // This start comes after the checks for absent files because it does create a log: the file is
    // opened before the program is found to be missing, and it stays.
    auto ghost = start("ghost");
    EXPECT_EQ(ghost.status, 500);
    EXPECT_EQ(ghost.body, R"({"error":"启动失败: spawn failed: No such file or directory（日志 )" + log_path("ghost") +
                              R"(）","ok":false})");
    EXPECT_TRUE(fs::exists(log_path("ghost")));
    // The child that could not become the program is collected, each time.
    EXPECT_EQ(start("ghost").status, 500);
    EXPECT_TRUE(fdn::test::eventually([&] { return zombie_children(svc_->pid()) == 0; }, std::chrono::seconds(5)));
}

TEST_F(ServicesHttp, FactorySummaryForms) {
    const std::string index_path = ".lw-code/local-services/factory/component-root/component-index.json";
    // Rows without a factory service point at this port, where nothing listens, so that the
    // connection fails at once.
    const fdn::test::ReservedPort reserved;
    const std::string free = std::to_string(reserved.port());
    // The first entry named factory decides and needs a realPort: one with just devPort gives no
    // port, although a second entry has one. A reply of 500 still counts as reachable and its body
    // is read. The index "[1]" is valid JSON without the members asked for, so they are null,
    // while "{" is an error.
    struct Case {
        std::string services;
        int fake_status;      // 0: no factory service runs
        std::string fake_body;
        std::string index;    // empty: no index file
        std::string summary;  // the reply; "<port>" stands for the factory's port
    } cases[] = {
        {service("other", R"(,"realPort":1)"), 0, "", "", R"({"available":false,"error":"service-registry 无 factory 条目/端口"})"},
        {service("factory", R"(,"devPort":8080)") + "," + service("factory", R"(,"realPort":8080)"), 0, "", "",
         R"({"available":false,"error":"service-registry 无 factory 条目/端口"})"},
        {service("factory", R"(,"realPort":)" + free), 0, "", "[1]",
         R"({"available":true,"components":{"available":true,"byKind":null,"indexVersion":null,"total":null},)"
         R"("runtime":{"error":"Failed to connect to 127.0.0.1 port <port> after N ms: Couldn't connect to server",)"
         R"("reachable":false},"url":"http://localhost:<port>/"})"},
        {"", 500, R"({"ok":"yes","checks":[3,{"label":"db","extra":1}],"more":{}})",
         R"({"total":4,"byKind":{"z":1,"a":[null]},"indexVersion":"v2","other":true})",
         R"({"available":true,"components":{"available":true,"byKind":{"a":[null],"z":1},"indexVersion":"v2","total":4},)"
         R"("runtime":{"checks":[{"label":null,"status":null},{"label":"db","status":null}],"ok":"yes","reachable":true},)"
         R"("url":"http://localhost:<port>/"})"},
        {"", 200, "[]", "{",
         R"({"available":true,"components":{"available":false,"error":"component-index JSON: EOF while parsing an object at line 1 column 1"},)"
         R"("runtime":{"checks":[],"ok":false,"reachable":true},"url":"http://localhost:<port>/"})"},
        {"", 200, "not json", "",
         R"x({"available":true,"components":{"available":false,"error":"component-index 不可读: No such file or directory (os error 2)"},)x"
         R"("runtime":{"error":"runtime-status 非 JSON: expected ident at line 1 column 2","ok":false,"reachable":true},)"
         R"("url":"http://localhost:<port>/"})"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, the peer is replaced for each row, so its list of seen
        // requests starts empty.
        std::optional<FakeTesseryFacade> factory;  // answers every request with its fixed reply
        std::string port = free;
        std::string services = c.services;
        if (c.fake_status) {
            factory.emplace(c.fake_status, c.fake_body);
            port = factory->origin().substr(factory->origin().rfind(':') + 1);
            // The peer's port is known only once it runs, so the registry entry is built here and
            // the row leaves its services empty.
            services = service("factory", R"(,"realPort":)" + port);
        }
        registry(services);
        // TearDown runs after the whole test and not between rows, so the index of the previous
        // row must be removed here, or a row meant to have none would read it.
        fs::remove_all(tmp_->path().string() + "/home/Documents/LWCode-Lite-tessery");
        if (!c.index.empty()) component_index(c.index);
        auto r = svc_->get("/api/factory/summary");
        EXPECT_EQ(r.status, 200);
        std::string expected = std::regex_replace(c.summary, std::regex("<port>"), port);
        // The time in the connection error differs from run to run, so it is replaced by N before
        // comparing.
        EXPECT_EQ(std::regex_replace(r.body, std::regex("after [0-9]+ ms"), "after N ms"), expected);
        if (factory) {
            // One summary makes one request to the factory, with no retry even after a 500. The
            // ASSERT also guards the access to the first element below.
            ASSERT_EQ(factory->seen().size(), 1u);
            EXPECT_EQ(factory->seen()[0].method, "GET");
            EXPECT_EQ(factory->seen()[0].target, "/api/runtime-status");
        }
    }
}

}  // namespace
