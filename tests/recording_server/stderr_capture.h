// What the process writes to stderr (the server's log and the libraries'
// lines) while a StderrCapture lives, kept in a file; written on to stderr
// at its end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace cantorel_test {

class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : path_(file)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        const std::string text = Text();
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() const { return testsupport::ReadFileText(path_.string()); }
    size_t Count(const std::string& what) const
    {
        const std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // The lines that hold every one of the parts.
    std::vector<std::string> Lines(std::initializer_list<std::string> parts) const
    {
        std::vector<std::string> found;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            bool all = true;
            for (const std::string& p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace cantorel_test
