// The quorvane executable: logging first, then the start-up road on the thread named "main".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/log.h"
#include "core/thread.h"
#include "desktop/startup.h"
#include "platform/process_memory.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    quorvane::log::init_from_env();
    quorvane::core::set_current_thread_name("main");
    // A driver that closes its end of our stdout must see a write error and exit status 1, not
    // a process killed by a signal. Child processes start with default signal handling.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the GPU's threads start: their per-frame allocations then reuse the heap's pages.
    quorvane::platform::keep_freed_heap_memory();

    // The C runtime has already split the command line into argv.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    if (args.empty()) {
        auto exe = quorvane::desktop::current_exe_path();
        args.push_back(exe ? exe->string() : std::string("quorvane"));
    }

    // The update threads are joined when the App goes, inside the run.
    auto result = quorvane::desktop::run_desktop(args);
    const int status = result.ok() ? result.value() : quorvane::core::report_error(result.error());
    if (quorvane::shell::gpu_left_working()) {
        // The GPU driver's threads still draw, into memory the static destructors would free
        // under them. Everything of ours is saved and the log writes unbuffered.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
