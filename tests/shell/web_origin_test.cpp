/*
 * Tests the helpers that map between a custom scheme and its http form, compute URL origins, and
 * size and centre the window by screen density. Each test checks a table of inputs against
 * expected results.
 */
#include "shell/web_origin.hpp"
#include "shell/window_geometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace valdoria::shell;

TEST(WebOrigin, HttpFormOfASchemeIsAHostNamedAfterIt) {
    // The scheme becomes a subdomain of localhost under plain http.
    EXPECT_EQ(http_form_origin("shell"), "http://shell.localhost");
    EXPECT_EQ(http_form_origin("ipc"), "http://ipc.localhost");
}

TEST(WebOrigin, HttpFormBecomesTheSchemesOwnForm) {
    struct Case {
        const char* url;
        const char* scheme;
        std::optional<std::string> expected;
    };
    // Only plain http on exactly the host <scheme>.localhost, with no port, maps back. Path, query
    // and fragment are kept, a missing path becomes "/", and scheme and host match without regard
    // to case.
    const Case cases[] = {
        {"http://shell.localhost/", "shell", "shell://localhost/"},
        {"http://shell.localhost/styles.css?v=2#x", "shell", "shell://localhost/styles.css?v=2#x"},
        {"http://shell.localhost", "shell", "shell://localhost/"},
        {"http://shell.localhost?x", "shell", "shell://localhost/?x"},
        {"HTTP://Shell.LocalHost/a/b", "shell", "shell://localhost/a/b"},
        {"http://ipc.localhost/plugin%3Aapp%7Cversion", "ipc", "ipc://localhost/plugin%3Aapp%7Cversion"},
        // Another scheme's host, another host, another port, another scheme: not this scheme.
        {"http://ipc.localhost/x", "shell", std::nullopt},
        {"http://shell.localhost.evil.example/", "shell", std::nullopt},
        {"http://shell.localhost:8080/", "shell", std::nullopt},
        {"https://shell.localhost/", "shell", std::nullopt},
        {"http://localhost/", "shell", std::nullopt},
        {"", "shell", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scheme_form(c.url, c.scheme), c.expected) << c.url;
}

TEST(WebOrigin, OriginsCompareAsBrowsersDo) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // Origins are lowercased and drop the default port (80 for http, 443 for https), user info,
    // path, query and fragment. URLs without a host give an empty origin.
    const Case cases[] = {
        {"http://shell.localhost/", "http://shell.localhost"},
        {"http://shell.localhost", "http://shell.localhost"},
        {"HTTP://SHELL.localhost:80/index.html", "http://shell.localhost"},
        {"https://example.com:443/a?b#c", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"http://user:pw@shell.localhost/", "http://shell.localhost"},
        {"http://shell.localhost.evil.example/", "http://shell.localhost.evil.example"},
        {"shell://localhost/index.html", "shell://localhost"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"about:blank", ""},
        {"data:text/html,<p>x</p>", ""},
        {"file:///C:/x.html", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(WebOrigin, OnlyTheAppsOriginMayBeShown) {
    const std::string app = "http://shell.localhost";
    EXPECT_TRUE(on_app_origin("http://shell.localhost/", app));
    EXPECT_TRUE(on_app_origin("http://shell.localhost/nothing/here?x", app));
    EXPECT_TRUE(on_app_origin("HTTP://Shell.Localhost:80/", app));
    EXPECT_FALSE(on_app_origin("https://shell.localhost/", app));
    EXPECT_FALSE(on_app_origin("http://ipc.localhost/", app));
    EXPECT_FALSE(on_app_origin("http://shell.localhost.evil.example/", app));
    EXPECT_FALSE(on_app_origin("https://example.com/", app));
    EXPECT_FALSE(on_app_origin("about:blank", app));
    EXPECT_FALSE(on_app_origin("", app));
    EXPECT_TRUE(on_app_origin("shell://localhost/index.html", "shell://localhost"));
    // An empty app origin matches nothing, not even a URL whose own origin is also empty.
    EXPECT_FALSE(on_app_origin("about:blank", ""));
}

TEST(WindowGeometry, LogicalSizeAtEachDensity) {
    struct Case {
        unsigned dpi;
        PixelSize client;
    };
    // Sizes scale by dpi/96. At 120 dpi, 680 becomes 850 and 480 becomes 600.
    const Case cases[] = {
        {96, {680, 480}}, {120, {850, 600}}, {144, {1020, 720}}, {168, {1190, 840}}, {192, {1360, 960}},
        {72, {510, 360}},
    };
    for (const Case& c : cases) EXPECT_EQ(physical_size(680, 480, c.dpi), c.client) << c.dpi;
    EXPECT_EQ(physical_size(560, 450, 144), (PixelSize{840, 675}));
    // 125 % of an odd size rounds half up.
    EXPECT_EQ(physical_pixels(450, 120), 563);
    // Rounding: 450 at 120 dpi is 562.5, which becomes 563, and 1 at 144 dpi is 1.5, which becomes
    // 2.
    EXPECT_EQ(physical_pixels(1, 144), 2);
}

TEST(WindowGeometry, CentredInTheWorkArea) {
    // The result is the work area's origin plus half the leftover space, using integer division:
    // (1920 - 696) / 2 = 612 and (1040 - 519) / 2 = 260.
    EXPECT_EQ(centred(0, 0, {1920, 1040}, {696, 519}), (PixelPoint{612, 260}));
    // The work area's own left and top are added. Here -1280 + 292 = -988 and 40 + 232 = 272.
    EXPECT_EQ(centred(-1280, 40, {1280, 984}, {696, 519}), (PixelPoint{-988, 272}));
    // A window larger than the work area is put at the work area's corner, not at a negative
    // offset.
    EXPECT_EQ(centred(0, 0, {640, 480}, {696, 519}), (PixelPoint{0, 0}));
}
