// Runs a command-line tool (ours or a reference one) and reports its exit
// status and its output; MeasureTool also its peak memory.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct ToolResult {
    int ExitCode = -1;      // -1 when a signal ended the tool
    long PeakMemoryKiB = 0; // maximum resident set size, from MeasureTool
    double Seconds = 0;
    std::string Out;
    std::string Err;
};

// `env` entries ("NAME=value") are added to (or replace) the environment.
// Several may run at once from different threads.
inline ToolResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          const std::string& input = "/dev/null")
{
    namespace fs = std::filesystem;
    static std::atomic<int> counter = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("velocarta-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    const std::string outName = base.string() + ".out", errName = base.string() + ".err";

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& added : env)
            replaced = replaced || entry.compare(0, added.find('=') + 1, added, 0, added.find('=') + 1) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot run " + args[0]);

    ToolResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::error_code ec;
        fs::remove(name, ec);
        return text;
    };
    result.Out = slurp(outName);
    result.Err = slurp(errName);
    return result;
}

// The peak is measured by GNU time: a child spawned from the test program
// itself would be charged with the test program's own peak, which the kernel
// carries over an exec.
inline ToolResult MeasureTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    const std::string memoryFile = (std::filesystem::temp_directory_path() /
                                    ("velocarta-peak-" + std::to_string(::getpid()) + ".txt")).string();
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", memoryFile};
    timed.insert(timed.end(), args.begin(), args.end());
    ToolResult result = RunTool(timed, env);
    std::ifstream in(memoryFile);
    std::string line, last;
    // A tool ended by a signal makes time write a note before the figure.
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    result.PeakMemoryKiB = last.empty() ? -1 : std::stol(last);
    std::error_code ec;
    std::filesystem::remove(memoryFile, ec);
    return result;
}

// Our own tools live in the build folder, beside the test program.
inline std::string VelocartaTool(const std::string& name)
{
    if (const char* dir = std::getenv("VELOCARTA_BINARY_DIR"))
        return (std::filesystem::path(dir) / name).string();
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : FName(name)
    {
        if (const char* old = std::getenv(name)) {
            FHadOld = true;
            FOld = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (FHadOld)
            ::setenv(FName.c_str(), FOld.c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string FName;
    bool FHadOld = false;
    std::string FOld;
};
