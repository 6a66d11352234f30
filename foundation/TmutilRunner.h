#pragma once
// Runs the snapshot tool ("tmutil") and collects what it prints on standard
// output. Its standard input and standard error stay those of this process.
#include <optional>
#include <string>
#include <vector>

// The output lines (terminators removed), or none when the tool printed nothing
// or something that is not UTF-8. The exit status is not examined. Blocks until
// the tool has exited.
std::optional<std::vector<std::string>> runTmutil(const std::vector<std::string>& arguments);

// The same for any program: the runner behind runTmutil.
std::optional<std::vector<std::string>> runCollectingStandardOutput(const std::string& program,
                                                                    const std::vector<std::string>& arguments);

// Splits text into lines at LF, CR LF or CR; a final terminator adds no empty line.
std::vector<std::string> enumerateLines(const std::string& text);
