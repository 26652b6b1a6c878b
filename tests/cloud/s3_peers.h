#pragma once
// The independent S3 peers of the integration tests: s3rver (npm, installed into tests/peers by
// scripts/install-deps.sh) started on an ephemeral port of 127.0.0.1 and stopped afterwards, and
// awscli (/usr/bin/aws) as a second client that checks what our code stored. A missing peer
// is a failure of the test, never a skip.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace kelvo::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path make_temp_dir(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
    return pattern;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(engine() & 0xff);
    return out;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_)
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

class S3rverProcess {
  public:
    // s3rver accepts this key pair only (it checks the key id, not the signature).
    static constexpr const char* kKey = "S3RVER";
    static constexpr const char* kSecret = "S3RVER";

    explicit S3rverProcess(const std::vector<std::string>& buckets)
        : dir_(make_temp_dir("kelvo-s3rver")) {
        const std::string program = KELVO_S3RVER;
        if (::access(program.c_str(), X_OK) != 0)
            throw std::runtime_error("s3rver not found at " + program +
                                     " (run scripts/install-deps.sh)");
        std::vector<std::string> args = {program, "-d", (dir_ / "data").string(), "-a", "127.0.0.1",
                                         "-p",    "0"};
        for (const auto& bucket : buckets) {
            args.push_back("--configure-bucket");
            args.push_back(bucket);
        }
        std::filesystem::create_directories(dir_ / "data");
        log_ = dir_ / "s3rver.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("s3rver could not be started");

        const std::string marker = "listening on 127.0.0.1:";
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            const std::string text = read_file(log_);
            if (const auto at = text.find(marker); at != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + marker.size());
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("s3rver ended at start: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port_ == 0) {
            stop();
            throw std::runtime_error("s3rver did not start listening");
        }
    }
    ~S3rverProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the server logged so far (one line per stored object and part).
    std::string log() const { return read_file(log_); }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// awscli, run with the given endpoint and keys. Each call costs a process start of a few
// seconds, so tests batch their checks.
class AwsCli {
  public:
    AwsCli(std::string endpoint, std::string key, std::string secret)
        : endpoint_(std::move(endpoint)), key_(std::move(key)), secret_(std::move(secret)) {
        if (::access(KELVO_AWSCLI, X_OK) != 0)
            throw std::runtime_error(std::string("awscli not found at ") + KELVO_AWSCLI);
    }

    // Runs `aws <args>`; returns its standard output and sets `status` to its exit status.
    std::string run(const std::string& args, int* status = nullptr) const {
        const std::string command =
            "AWS_ACCESS_KEY_ID='" + key_ + "' AWS_SECRET_ACCESS_KEY='" + secret_ +
            "' AWS_DEFAULT_REGION=us-west-2 AWS_CONFIG_FILE=/dev/null "
            "AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER= " KELVO_AWSCLI " --endpoint-url " +
            endpoint_ + " " + args + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("awscli could not be started");
        std::string out;
        std::array<char, 4096> buffer;
        while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            out.append(buffer.data(), n);
        const int rc = ::pclose(pipe);
        if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    Json head_object(const std::string& bucket, const std::string& key) const {
        int status = 0;
        const std::string out =
            run("s3api head-object --bucket " + bucket + " --key " + key, &status);
        if (status != 0) throw std::runtime_error("aws head-object failed: " + out);
        return Json::parse(out);
    }

    // Fetches one object into file; returns its metadata as the service reported it.
    Json get_object(const std::string& bucket, const std::string& key,
                    const std::filesystem::path& file) const {
        int status = 0;
        const std::string out = run(
            "s3api get-object --bucket " + bucket + " --key " + key + " " + file.string(), &status);
        if (status != 0) throw std::runtime_error("aws get-object failed: " + out);
        return Json::parse(out);
    }

    // Downloads every object of the bucket into dir (one process for all).
    void download_bucket(const std::string& bucket, const std::filesystem::path& dir) const {
        int status = 0;
        const std::string out = run(
            "s3 cp --recursive --only-show-errors s3://" + bucket + " " + dir.string(), &status);
        if (status != 0) throw std::runtime_error("aws s3 cp failed: " + out);
    }

  private:
    std::string endpoint_, key_, secret_;
};

}  // namespace kelvo::testing
