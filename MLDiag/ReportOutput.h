#pragma once
// Where the diagnostics report goes. To print items is to write their texts
// separated by one blank and followed by one line feed; writes from several
// threads (the diskutil catalog's completions) never interleave within one write.
//
//   ReportOutput out = ReportOutput::standardOutput();
//   out.print({"Volume", name});            // "Volume NAME\n"
//   ReportOutput cap = ReportOutput::capture();  ... cap.text()
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class ReportOutput {
public:
    static ReportOutput standardOutput();
    // Collects everything in memory (tests).
    static ReportOutput capture();

    void print(std::initializer_list<std::string_view> items);
    void print(const std::vector<std::string>& items);
    // Writes the text as it is: no blank, no line feed.
    void write(std::string_view text);
    void flush();

    // What a capturing output collected.
    std::string text() const;

private:
    struct State {
        std::mutex mutex;
        std::FILE* file = nullptr;
        std::string captured;
    };
    explicit ReportOutput(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};
