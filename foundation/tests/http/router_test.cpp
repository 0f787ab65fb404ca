/*
 * Requests are made in memory and handed to a Router through handle_blocking, and the replies show
 * which route, layers and limits applied. The first test sends a table of requests through
 * sample_router, whose handlers report the parameters and path they saw; the later ones build
 * small routers for layer order, body limits, content type checks and undeclared parameters.
 * Request extensions and Headers are tested on their own. Each Request stays with its test, so it
 * can still be inspected after handling.
 */
#include <gtest/gtest.h>

#include "foundation/http_server.hpp"

using namespace fdn::http;

namespace {

// Every handler answers what it saw, so one table checks routing, parameters and the nest path.
Handler echo(std::string name) {
    // The name is captured by copy because the handler runs after echo has returned. A coroutine
    // lambda reads its captures from the closure object, so the handler must stay alive until its
    // reply is made.
    return [name](Request& req) -> Task<Response> {
        std::string out = name;
        for (auto& [k, v] : req.params()) out += " " + k + "=" + v;
        out += " @" + req.route_path;
        co_return Response::text(200, out);
    };
}

// Builds the outer routes and a gated router nested under /api/rovoze. The order of the calls
// matters, because a route layer wraps only the routes that are there when it is added.
Router sample_router() {
    Router capability;
    capability.get("/health", echo("cap-health"));
    capability.post("/zuzod/:app_id/run", echo("cap-run"));
    // A gate that refuses requests without a signature header, as a route layer.
    capability.route_layer([](Request& req, Next next) -> Task<Response> {
        if (!req.headers.has("x-signed")) co_return Response::text(401, "unsigned");
        co_return co_await next(req);
    });
    Router challenges;
    challenges.post("/capability/challenges", echo("challenge"));
    // Merged after the gate was added, so this route stays outside it: the table expects 200 for
    // an unsigned POST to /capability/challenges, but 401 for an unsigned GET of /health.
    capability.merge(std::move(challenges));

    Router r;
    r.get("/", echo("page"));
    r.get("/api/health", echo("health"));
    // The larger bound, 256 MiB, belongs to this route alone.
    r.post("/api/zuzod/install", echo("install"), RouteOptions{.body_limit = 268'435'456});
    r.get("/api/zuzod/special", echo("special"));
    r.get("/api/zuzod/:app_id", echo("app"));
    r.post("/api/zuzod/:app_id/run", echo("run"));
    r.get("/api/zuzod/:app_id/runs/:run_id", echo("run-detail"));
    // One path with two methods: a third method gets 405, and its Allow header lists both plus the
    // HEAD that comes with GET.
    r.get("/api/workspace/mounts", echo("mounts-list"));
    r.post("/api/workspace/mounts", echo("mounts-create"));
    r.get("//blank", echo("blank"));  // an empty first segment
    // Handlers below the nest see the path without the prefix, so /api/rovoze/health is reported
    // as "@/health". The router is moved in, so its routes must be complete by now.
    r.nest("/api/rovoze", std::move(capability));
    return r;
}

struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;   // expected body prefix
    const char* allow;  // expected Allow header, or nullptr
};

}  // namespace

// A path is split into segments before its parameters are decoded, so "r%2F2" is one segment with
// the value "r/2". A parameter that does not decode to UTF-8 gives 400, not 404. HEAD runs the GET
// handler, and at this level its body is still in the response.
TEST(Router, RoutesParametersNestAndFailures) {
    const Router router = sample_router();
    const Case cases[] = {
        {"GET", "/", {}, 200, "page @/", nullptr},
        {"GET", "/api/health", {}, 200, "health @/api/health", nullptr},
        {"GET", "/api/health?x=1", {}, 200, "health @/api/health", nullptr},
        {"HEAD", "/api/health", {}, 200, "health", nullptr},
        {"PUT", "/api/health", {}, 405, "method PUT", "GET,HEAD"},
        {"GET", "/api/workspace/mounts", {}, 200, "mounts-list", nullptr},
        {"POST", "/api/workspace/mounts", {}, 200, "mounts-create", nullptr},
        {"DELETE", "/api/workspace/mounts", {}, 405, "method DELETE", "GET,POST,HEAD"},
        {"GET", "/nowhere", {}, 404, "no route", nullptr},
        {"GET", "/api/health/", {}, 404, "no route", nullptr},
        {"GET", "//api/health", {}, 404, "no route", nullptr},
        {"GET", "//blank", {}, 200, "blank @//blank", nullptr},  // the route path keeps empty segments
        {"G\xF5T", "/api/health", {}, 405, "method G\uFFFDT is not allowed", "GET,HEAD"},  // the reply stays UTF-8
        {"GET", "/api/zuzod/special", {}, 200, "special @", nullptr},  // a literal outranks a parameter
        {"GET", "/api/zuzod/my%20app", {}, 200, "app app_id=my app @", nullptr},
        {"GET", "/api/zuzod/a+b", {}, 200, "app app_id=a+b @", nullptr},  // "+" is no blank in a path
        {"GET", "/api/zuzod/a1/runs/r%2F2", {}, 200, "run-detail app_id=a1 run_id=r/2 @", nullptr},
        {"GET", "/api/zuzod/%FF", {}, 400, "path parameter `app_id`", nullptr},
        {"POST", "/api/zuzod/install", {}, 200, "install", nullptr},
        {"POST", "/api/zuzod/x/run", {}, 200, "run app_id=x", nullptr},
        // Nested: the gate runs only for routes it wraps; 404 and 405 never reach it.
        {"GET", "/api/rovoze/health", {}, 401, "unsigned", nullptr},
        {"GET", "/api/rovoze/health", {{"X-Signed", "1"}}, 200, "cap-health @/health", nullptr},
        {"POST", "/api/rovoze/zuzod/a1/run", {{"x-signed", "1"}}, 200, "cap-run app_id=a1 @/zuzod/a1/run", nullptr},
        {"GET", "/api/rovoze/zuzod/a1/runs", {}, 404, "no route", nullptr},
        {"POST", "/api/rovoze/capability/challenges", {}, 200, "challenge @/capability/challenges", nullptr},
        {"GET", "/api/rovoze/capability/challenges", {}, 405, "method GET", "POST"},
    };
    for (const auto& c : cases) {
        Headers h;
        for (auto& [k, v] : c.headers) h.add(k, v);
        Request req = Request::make(c.method, c.target, h);
        Response res = handle_blocking(router, req);
        // Names the row in the failures below, since many rows share a status or a body.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body.substr(0, std::string_view(c.body).size()), c.body) << res.body;
        // nullptr means that the header is not looked at, not that it must be absent.
        if (c.allow) {
            EXPECT_EQ(res.headers.get("allow").value_or("<none>"), c.allow);
        }
        // Nesting changes route_path but not target: for /api/rovoze/health the handler sees
        // /health, while target keeps the full text, query included.
        if (c.status == 200) {
            EXPECT_EQ(req.target, c.target);  // the target as received stays whole
        }
    }
}

// Layers added with layer wrap the router as a whole, unlike route layers, so they also run for
// paths without a route. That is why /unknown with the wrong host gets 403, and 404 only once the
// host is accepted.
TEST(Router, OuterLayerSeesEveryRequestAndLastAddedRunsFirst) {
    Router r;
    r.get("/a", echo("a"));
    // The layers hold a reference to this string, so requests may be handled only while it lives.
    std::string order;
    r.layer([&order](Request& req, Next next) -> Task<Response> {
        order += "inner ";
        // A missing Host is an empty optional, which also differs from "ok" and is refused.
        if (req.headers.get("host") != "ok") co_return Response::text(403, "refused");
        co_return co_await next(req);
    });
    r.layer([&order](Request& req, Next next) -> Task<Response> {
        order += "outer ";
        co_return co_await next(req);
    });
    Headers bad;
    bad.add("Host", "evil");
    Request unknown = Request::make("GET", "/unknown", bad);
    EXPECT_EQ(handle_blocking(r, unknown).status, 403);
    // Checked before the next requests, which append to the same string.
    EXPECT_EQ(order, "outer inner ");
    Headers good;
    good.add("Host", "ok");
    Request ok = Request::make("GET", "/a", good);
    EXPECT_EQ(handle_blocking(r, ok).status, 200);
    Request missing = Request::make("GET", "/unknown", good);
    EXPECT_EQ(handle_blocking(r, missing).status, 404);
}

// The bound is inclusive: 10 bytes pass a limit of 10 and 11 are refused. Without an option the
// default applies, 2,097,152 bytes or 2 MiB.
TEST(Router, BodyLimitsPerRoute) {
    Router r;
    // The same handler serves both routes and names no limit, so any difference in the replies
    // comes from the route options.
    auto reader = [](Request& req) -> Task<Response> {
        auto body = co_await req.body();
        if (!body) co_return body_rejection(body.error());
        co_return Response::text(200, "got " + std::to_string(body->size()));
    };
    r.post("/small", reader, RouteOptions{.body_limit = 10});
    r.post("/default", reader);
    struct BodyCase {
        const char* target;
        std::size_t size;
        int status;
        std::string body;
    } cases[] = {
        {"/small", 10, 200, "got 10"},
        {"/small", 11, 413, "Failed to buffer the request body: length limit exceeded"},
        {"/default", kDefaultBodyLimit, 200, "got 2097152"},
        {"/default", kDefaultBodyLimit + 1, 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (auto& c : cases) {
        Request req = Request::make("POST", c.target, {}, std::string(c.size, 'x'));
        Response res = handle_blocking(r, req);
        EXPECT_EQ(res.status, c.status) << c.target << " " << c.size;
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
}

// A layer that reads the body under a larger bound (as a gate does) must not lift the bound of the
// handler's own, later read.
TEST(Router, ALaterSmallerBodyReadStillRefusesTheBody) {
    Router r;
    r.post("/guarded", [](Request& req) -> Task<Response> {
        auto body = co_await req.body();
        if (!body) co_return body_rejection(body.error());
        co_return Response::text(200, "got " + std::to_string(body->size()));
    }, RouteOptions{.body_limit = 10});
    // Added after the route, because a route layer covers only the routes already there.
    r.route_layer([](Request& req, Next next) -> Task<Response> {
        // The body stays available after this read: with 10 bytes the handler reads it again and
        // answers "got 10".
        auto body = co_await req.body_within(100);
        if (!body) co_return Response::text(413, "gate");
        co_return co_await next(req);
    });
    // The sizes pick out each bound: 10 passes both, 11 passes the gate's 100 but not the route's
    // 10, and 101 is stopped by the gate, whose own text shows that the handler never ran.
    struct BodyCase {
        std::size_t size;
        int status;
        std::string body;
    } cases[] = {
        {10, 200, "got 10"},
        {11, 413, "Failed to buffer the request body: length limit exceeded"},
        {101, 413, "gate"},
    };
    for (auto& c : cases) {
        Request req = Request::make("POST", "/guarded", {}, std::string(c.size, 'x'));
        Response res = handle_blocking(r, req);
        EXPECT_EQ(res.status, c.status) << c.size;
        EXPECT_EQ(res.body, c.body) << c.size;
    }
}

// The text/plain row sends 3 MiB, more than the default limit, so both checks would refuse it; 415
// shows that the type is looked at first.
TEST(Router, JsonBodyRefusesWrongContentTypeBeforeReadingTheBody) {
    Router r;
    r.post("/j", [](Request& req) -> Task<Response> {
        // This call checks the type and the size but does not parse: "xx" is not JSON and is still
        // returned with 200.
        auto body = co_await read_json_body(req);
        if (!body) co_return body_rejection(body.error());
        co_return Response::text(200, std::string(*body));
    });
    struct JsonCase {
        const char* content_type;  // nullptr: no header
        std::size_t size;
        int status;
        std::string body;
    } cases[] = {
        {"application/json", 2, 200, "xx"},
        {nullptr, 2, 415, std::string(kJsonContentTypeRejection)},
        {"text/plain", 3 * 1024 * 1024, 415, std::string(kJsonContentTypeRejection)},  // 415, not 413
        {"application/json", kDefaultBodyLimit + 1, 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (auto& c : cases) {
        Headers h;
        if (c.content_type) h.add("Content-Type", c.content_type);
        Request req = Request::make("POST", "/j", h, std::string(c.size, 'x'));
        Response res = handle_blocking(r, req);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

// Extensions are looked up by their C++ type. A type that was not set gives a null pointer, even
// when another type is present.
TEST(Router, Extensions) {
    struct Verified {
        std::string who;
    };
    Request req = Request::make("GET", "/");
    EXPECT_EQ(req.extension<Verified>(), nullptr);
    req.set_extension(Verified{"gate"});
    ASSERT_NE(req.extension<Verified>(), nullptr);
    EXPECT_EQ(req.extension<Verified>()->who, "gate");
    EXPECT_EQ(req.extension<int>(), nullptr);
}

// Asking for a parameter that the route pattern lacks ends the process instead of returning an
// empty text. EXPECT_DEATH runs the statement in a child process, so the test run itself goes on,
// and matches the message on its error output.
TEST(RouterDeathTest, ParameterTheRouteDoesNotDeclareAborts) {
    Router r;
    r.get("/apps/:app_id", [](Request& req) -> Task<Response> {
        co_return Response::text(200, std::string(req.param("app_id")) + std::string(req.param("run_id")));
    });
    Request req = Request::make("GET", "/apps/a1");
    EXPECT_DEATH(handle_blocking(r, req), "route parameter `run_id` is not declared");
}

// set returns the first of the old values and leaves a single one, so "1" and "2" become just "3".
// For a name that was not there it returns nothing.
TEST(Headers, SetReplacesAddKeepsAndNamesIgnoreCase) {
    Headers h;
    h.add("X-Thing", "1");
    h.add("x-thing", "2");
    EXPECT_EQ(h.get_all("X-THING").size(), 2u);
    EXPECT_EQ(h.set("x-thing", "3").value_or(""), "1");
    EXPECT_EQ(h.get_all("x-thing").size(), 1u);
    EXPECT_EQ(h.get("X-Thing").value_or(""), "3");
    EXPECT_FALSE(h.set("new", "v").has_value());
}
