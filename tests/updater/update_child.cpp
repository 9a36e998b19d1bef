// Stands in for a newly installed build: records how the update started it, in
// "after-update.txt" of its working folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    const auto cwd = std::filesystem::current_path();
    {
        std::ofstream out(cwd / "after-update.txt.part");
        for (int i = 0; i < argc; ++i)
            out << "arg=" << argv[i] << '\n';
        out << "cwd=" << cwd.string() << '\n';
        out << "own_session=" << (::getsid(0) == ::getpid() ? 1 : 0) << '\n';
    }
    std::filesystem::rename(cwd / "after-update.txt.part", cwd / "after-update.txt");
    return 0;
}
