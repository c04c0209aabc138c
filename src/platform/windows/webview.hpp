#pragma once

// One web view of the browser engine, as a child filling a window's client area.

#include "base/result.hpp"
#include "shell/window_shell.hpp"

#include <windows.h>

#include <memory>
#include <string>

namespace valdoria::platform {

class WebView {
public:
    // Starts making the view inside `parent` with the loader's entry point `create_environment`
    // (CreateCoreWebView2EnvironmentWithOptions). The engine finishes later, on the loop's thread;
    // a failure then goes to setup.on_late_failure. Fails at once when the engine refuses to start.
    static Result<std::unique_ptr<WebView>> create(FARPROC create_environment, HWND parent,
                                                   const shell::WindowSetup& setup);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Fits the view to the parent's client area.
    void fit();
    void focus();
    // Runs a script in the page; scripts before the view exists are dropped, as a page that has
    // not loaded has no one to run them for.
    void evaluate(const std::string& script);

    struct State;

private:
    explicit WebView(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace valdoria::platform
