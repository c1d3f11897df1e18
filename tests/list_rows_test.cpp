// The lists of /proc/sysvipc as the status command reads them, from the
// seed corpus of its fuzz target (tests/fuzz/sysvipc): a row that the
// kernel cannot have written (a number outside its column's range, a row
// cut short, a list without the kernel's header) makes the list
// unreadable; one that it can, however extreme, is read. The sanitizer
// build runs them too. Each file is named KIND-WHAT.readable or
// KIND-WHAT.unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "status_inventory.h"

namespace {

std::vector<std::string> corpus() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(SYSVIPC_CORPUS))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

daemon_ipc::Kind kind_of(const std::string &name) {
    if (name.rfind("sem-", 0) == 0) return daemon_ipc::Kind::semaphore;
    if (name.rfind("shm-", 0) == 0) return daemon_ipc::Kind::segment;
    return daemon_ipc::Kind::queue;
}

std::size_t rows_in(const std::string &path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines - 1;  // the header
}

class ListRows : public ::testing::TestWithParam<std::string> {};

TEST_P(ListRows, AreReadOnlyAsTheKernelWritesThem) {
    const std::string &name = GetParam();
    const std::string path = std::string(SYSVIPC_CORPUS) + "/" + name;
    const bool readable = name.size() > 9 && name.substr(name.size() - 9) == ".readable";
    const char *why = nullptr;
    const std::size_t read = status::read_list(kind_of(name), path.c_str(), why);
    if (readable) {
        EXPECT_EQ(why, nullptr) << why;
        EXPECT_EQ(read, rows_in(path));
    } else {
        EXPECT_NE(why, nullptr) << "read " << read << " rows";
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ListRows, ::testing::ValuesIn(corpus()), [](const auto &info) {
    std::string name = info.param;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

}  // namespace
