#pragma once
// The application's scripting interface on the session bus: the name
// com.fennik.Mirrorlark, the object /com/fennik/Mirrorlark, the interface
// com.fennik.Mirrorlark.Application of the bundle's scripting dictionary.
// Requests are handled on the main thread, one at a time, each as a
// scripting command of the client known by the sender's process id; only
// senders of this process's own user are served. A command that takes a
// while (the run, the alert) answers when it has finished; the bus keeps
// serving other senders meanwhile.
//
//   ScriptingBus bus(controller);
//   bus.start();   // false when there is no session bus or the name is taken
#include <memory>
#include <string>

class MainController;

class ScriptingBus {
public:
    static constexpr const char* kServiceName = "com.fennik.Mirrorlark";
    static constexpr const char* kObjectPath = "/com/fennik/Mirrorlark";
    static constexpr const char* kInterfaceName = "com.fennik.Mirrorlark.Application";

    // The D-Bus error name for a script error number.
    static std::string errorNameForScriptError(int number);

    explicit ScriptingBus(MainController& controller);
    ~ScriptingBus();
    ScriptingBus(const ScriptingBus&) = delete;
    ScriptingBus& operator=(const ScriptingBus&) = delete;

    bool start();

private:
    class Object;
    MainController& controller_;
    std::string connectionName_;
    std::unique_ptr<Object> object_;
    bool connected_ = false;
};
