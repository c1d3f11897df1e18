// libFuzzer target: arbitrary argument lists through the real option loop
// and parsearg. The input is split at NUL bytes into arguments. A help
// request ends the process through exit; here that exit is caught (the
// link wraps exit) and turned into a return, so the fuzzer keeps running.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The front end is compiled in whole, its entry point renamed, so that the
// option loop and the parser under test are the tool's own.
#define main zizirive_main
#include "zizirive.cpp"
#undef main

namespace {

std::jmp_buf g_help_exit;
bool g_in_tool = false;
int g_exit_status = -2;

constexpr std::size_t kMaxArguments = 64;

[[noreturn]] void violated(const char *what) {
    std::fprintf(stderr, "invariant violated: %s (DEBUG=%d delete_mem=%d)\n", what, DEBUG, delete_mem);
    __builtin_trap();
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!g_in_tool) __real_exit(status);
    g_exit_status = status;
    std::longjmp(g_help_exit, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tool's messages are not what is checked here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> arguments(1, "zizirive");
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (arguments.size() < kMaxArguments) arguments.push_back(current);
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    DEBUG = 0;
    delete_mem = 1;
    pProcessTab = nullptr;
    int status = -2;
    bool help = false;
    g_in_tool = true;
    if (setjmp(g_help_exit) == 0) {
        status = read_options(static_cast<int>(argv.size() - 1), argv.data());
    } else {
        help = true;
        status = g_exit_status;
    }
    g_in_tool = false;

    if (help && status != 0) violated("help must end with status 0");
    if (status != 0 && status != -1) violated("status is neither 0 nor -1");
    const bool allowed = (DEBUG == 0 && delete_mem == 1) || (DEBUG == 1 && delete_mem == 1) ||
                         (DEBUG == 1 && delete_mem == 0);
    if (!allowed) violated("run state outside the allowed combinations");
    if (pProcessTab != nullptr) violated("the options touched the table pointer");
    return 0;
}
