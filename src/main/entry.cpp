#include "main/entry.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/console.h"
#include "common/fs.h"
#include "common/text.h"
#include "main/cli.h"
#include "main/driver.h"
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
            int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                ::dup2(n, fd);
                ::close(n);
            }
        }
    }
}

int fatal(const RunError& e) {
    print_err("[kelvamoor] Ошибка: " + e.message + "\n");
    return 1;
}

int run(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            return fatal({"аргумент " + std::to_string(i + 1) + " не в кодировке UTF-8"});
        }
    }
    ScanResult scan = scan_args(args);
    if (scan.outcome != ScanOutcome::Run) {
        print_usage();
        return scan.outcome == ScanOutcome::Help ? 0 : 1;
    }
    const CliOptions& o = scan.options;
    const std::string& source = o.positionals[0];
    const std::string& output = o.positionals[1];
    std::optional<std::string> type_text;
    if (o.positionals.size() > 2) type_text = o.positionals[2];
    auto quant = parse_quant_type(type_text);
    if (!quant) return fatal(quant.error());

    std::unique_ptr<ModelFolder> folder;
    if (o.hf) {
        print_out("[kelvamoor] Скачивание " + source + " с Hugging Face...\n");
#ifdef KELVAMOOR_HUB
        if (stream_requested()) {
            // The weights are read from the Hub while converting.
            auto hub = open_hub_folder(source, o.cache_dir);
            if (!hub) return fatal(hub.error());
            folder = std::move(*hub);
        } else {
            auto dir = download_repo(source, o.cache_dir);
            if (!dir) return fatal(dir.error());
            folder = std::make_unique<LocalFolder>(std::move(*dir));
        }
#else
        return fatal({"эта сборка без поддержки --hf"});
#endif
    } else {
        if (source.empty() || !is_directory(source)) {
            print_err("[kelvamoor] Ошибка: папка " + source + " не найдена\n");
            return 1;
        }
        folder = std::make_unique<LocalFolder>(source);
    }

    auto start = std::chrono::steady_clock::now();
    if (auto st = convert(*folder, output, *quant, o.verbose); !st) return fatal(st.error());
    print_out("[kelvamoor] Готово: " + output + "\n");
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_out("[kelvamoor] Время: " + format_elapsed(static_cast<uint64_t>(elapsed)) + "\n");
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
