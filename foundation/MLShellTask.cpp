#include "foundation/MLShellTask.h"

#include <semaphore>

#include "foundation/MLProcessCore.h"

namespace MLShellTask {

std::shared_ptr<platform::Task> shellWithLaunchPath(const std::string& launchPath,
                                                    const std::vector<std::string>& arguments, Completion completion)
{
    std::shared_ptr<platform::Task> task = MLProcessCore::makeMergedTask(launchPath, arguments, std::nullopt);
    task->setTerminationHandler([completion](const platform::TaskResult& result) {
        // The collecting thread calls this after the last data of the pipe is in.
        Lines lines = MLProcessCore::linesOfOutput(result.out);
        if (completion) completion(result, std::move(lines));
    });
    if (!task->launch()) {
        task->setTerminationHandler(nullptr);
        if (completion) completion(MLProcessCore::launchFailure(), std::nullopt);
    }
    return task;
}

Lines shellWithLaunchPath(const std::string& launchPath, const std::vector<std::string>& arguments)
{
    // Shared with the completion, which may still be returning from release()
    // when this thread wakes and leaves.
    struct Wait {
        std::binary_semaphore done{0};
        Lines lines;
    };
    auto wait = std::make_shared<Wait>();
    auto task = shellWithLaunchPath(launchPath, arguments, [wait](const platform::TaskResult&, Lines lines) {
        wait->lines = std::move(lines);
        wait->done.release();
    });
    wait->done.acquire();
    return std::move(wait->lines);
}

}  // namespace MLShellTask
