/*
 * Builds report text and sends it to a C stream or, when State holds no file, appends it to a
 * string. Both print overloads assemble the whole line first and pass it to write in one call, so
 * the mutex is taken once per line. Copies of a ReportOutput share one State, and so the same lock
 * and captured text.
 */
#include "MLDiag/ReportOutput.h"

ReportOutput ReportOutput::standardOutput() {
    auto s = std::make_shared<State>();
    s->file = stdout;
    return ReportOutput(s);
}

ReportOutput ReportOutput::capture() { return ReportOutput(std::make_shared<State>()); }

void ReportOutput::write(std::string_view text) {
    std::lock_guard lock(state_->mutex);
    if (state_->file)
        std::fwrite(text.data(), 1, text.size(), state_->file);
    else
        state_->captured.append(text);
}

void ReportOutput::print(std::initializer_list<std::string_view> items) {
    std::string line;
    bool first = true;
    for (auto i : items) {
        if (!first) line += ' ';
        line.append(i);
        first = false;
    }
    line += '\n';
    write(line);
}

void ReportOutput::print(const std::vector<std::string>& items) {
    std::string line;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) line += ' ';
        line += items[i];
    }
    line += '\n';
    write(line);
}

void ReportOutput::flush() {
    std::lock_guard lock(state_->mutex);
    if (state_->file) std::fflush(state_->file);
}

std::string ReportOutput::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->captured;
}
