/*
 * Takes one conversion from raw arguments to an exit code. run_main prepares signals and
 * descriptors 0 to 2, then run checks the arguments, resolves the output type and settings, opens
 * a local or Hub-backed folder and hands it to convert. A quiet reporter serves until the settings
 * are read; a second one then knows the verbosity and whether standard output is a terminal. A
 * reported failure gives exit code 1, while success and a help request give 0.
 */
#include "main/entry.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "main/cli.h"
#include "main/driver.h"
#include "main/reporter.h"
#include "main/settings.h"
#ifdef KELVAMOOR_HUB
#include "hf_downloader/hf_downloader.h"
#include "hub_stream/hub_folder.h"
#endif

namespace kelvamoor {

namespace {

// Standard descriptors that arrive closed are reopened on /dev/null, so no
// file the program opens can take their place.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            // open returns the lowest free number, and the ascending loop has already filled the
            // ones below, so n is normally fd itself and needs no dup2.
            int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                ::dup2(n, fd);
                ::close(n);
            }
        }
    }
}

int run(const std::vector<std::string>& args) {
    // Nothing is verbose before the arguments are known.
    ConsoleReporter quiet(false);
    // This runs before scan_args, so text that is not UTF-8 is turned away before it is used as an
    // option, path or type. Numbering starts at 1 after the program name: a bad args[1] is
    // reported as argument 2.
    for (size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            quiet.failed({"аргумент " + std::to_string(i + 1) + " не в кодировке UTF-8"});
            return 1;
        }
    }
    ScanResult scan = scan_args(args);
    if (scan.outcome != ScanOutcome::Run) {
        quiet.usage();
        return scan.outcome == ScanOutcome::Help ? 0 : 1;
    }
    std::optional<std::string> type_text;
    if (scan.options.positionals.size() > 2) type_text = scan.options.positionals[2];
    auto quant = parse_quant_type(type_text);
    if (!quant) {
        quiet.failed(quant.error());
        return 1;
    }
    const Settings settings = read_settings(scan.options, *quant, process_environment);
    // Both references point into settings, which must outlive them; the Run outcome is what
    // guarantees that positions 0 and 1 exist.
    const std::string& source = settings.cli.positionals[0];
    const std::string& output = settings.cli.positionals[1];
    ConsoleReporter reporter(settings.cli.verbose, ::isatty(STDOUT_FILENO) == 1);
    auto fatal = [&](const RunError& e) {
        reporter.failed(e);
        return 1;
    };
    for (const auto& i : settings.ignored) reporter.setting_ignored(i);

    std::unique_ptr<ModelFolder> folder;
    if (settings.cli.hf) {
        reporter.hub_fetch_started(source);
        // Ignored Hub variables are mentioned only with --hf, because a local run does not use
        // them.
        for (const auto& i : settings.ignored_hub) reporter.setting_ignored(i);
#ifdef KELVAMOOR_HUB
        if (settings.stream_weights) {
            // The weights are read from the Hub while converting.
            auto hub = open_hub_folder(source, settings.hub, settings.stream, reporter);
            if (!hub) return fatal(hub.error());
            folder = std::move(*hub);
        } else {
            auto dir = download_repo(source, settings.hub, reporter);
            if (!dir) return fatal(dir.error());
            folder = std::make_unique<LocalFolder>(std::move(*dir));
        }
#else
        return fatal({"эта сборка без поддержки --hf"});
#endif
    } else {
        if (source.empty() || !is_directory(source)) return fatal({"папка " + source + " не найдена"});
        folder = std::make_unique<LocalFolder>(source);
    }

    // The clock starts once the folder is open, so the time spent in download_repo is not counted,
    // while weights streamed during convert are. The cast below drops fractions: 59.9 seconds is
    // reported as 59.
    auto start = std::chrono::steady_clock::now();
    if (auto st = convert(*folder, settings, reporter); !st) return fatal(st.error());
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reporter.finished(output, static_cast<uint64_t>(elapsed));
    return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
    // A closed pipe or a file-size limit turns into an error of the write
    // that met it, reported like any other, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    ensure_standard_descriptors();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int code = run(args);
    std::fflush(stdout);
    return code;
}

}  // namespace kelvamoor
