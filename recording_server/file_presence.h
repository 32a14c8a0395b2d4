// Which of many files exist, in few system calls. The recorded files of one
// channel and day share a folder (record_file_layout.h), so a folder that
// holds several of the asked files is read once instead of each file being
// looked up by its path.
#pragma once

#include <string_view>
#include <vector>

namespace cantorel {

// present[i] is what stat(paths[i]) succeeding would say. Links and entries
// of unknown kind are still checked with stat; a folder that cannot be read
// falls back to stat for each of its files.
std::vector<bool> FilesPresent(const std::vector<std::string_view>& paths);

}  // namespace cantorel
