/*
 * Puts the application's scripting commands and properties on the session bus.
 * Object::handleMessage only claims a call and queues dispatch, which asks the bus daemon who sent
 * it and refuses other users. Property reads are answered at once, while a command is wrapped in a
 * ScriptCommand that sends its reply when it finishes, perhaps long after the call was handled.
 * ScriptingBus owns the connection and the object: start() connects, then registers the object,
 * then the name, and the destructor undoes this.
 */
#include "app/ui/controllers/ScriptingBus.h"

#include "app/session/scripting/MLAppleScriptClient.h"
#include "app/session/scripting/ScriptingStatus.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/ScriptCommand.h"
#include "foundation/Log.h"
#include "platform/Bundle.h"
#include "platform/base/Posix.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace {

const Log& log() {
    static const Log l = LogFactory::delegate("ScriptingBus");
    return l;
}

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The commands as the client queue knows them; a quit is held by its code.
const ScriptCommandDescription kRun{"run using settings", "Mirrorlark Suite", MLFourCharCode("runS")};
const ScriptCommandDescription kOpen{"open", "Standard Suite", MLFourCharCode("odoc")};
const ScriptCommandDescription kQuit{"quit", "Standard Suite", MLFourCharCode("quit")};
// Reading a property counts as a command too: Get and GetAll both run under this description.
const ScriptCommandDescription kGet{"get", "Standard Suite", MLFourCharCode("getd")};
// Shared by Eject and EjectSettingsVolume.
const ScriptCommandDescription kEject{"eject", "Mirrorlark Suite", MLFourCharCode("ejct")};
const ScriptCommandDescription kAlert{"alert with timeout", "Mirrorlark Suite", MLFourCharCode("alrt")};
const ScriptCommandDescription kMount{"mount device", "Mirrorlark Suite", MLFourCharCode("mont")};

// A 'v' argument: its text when it holds one.
ScriptValue scriptValue(const QVariant& argument) {
    // The bus library delivers a 'v' inside a QDBusVariant, which has to be unwrapped before its
    // type can be tested. The signature check in command() ensures that there is one.
    QVariant inner = argument.value<QDBusVariant>().variant();
    if (inner.metaType() == QMetaType::fromType<QString>())
        return ScriptValue::fromText(inner.toString().toStdString());
    // A number 42 has no text here but the description "42", so an error message can still show
    // it.
    std::string shown = inner.toString().toStdString();
    if (shown.empty()) shown = fmt::format("of type {}", inner.metaType().name() ? inner.metaType().name() : "none");
    return {std::nullopt, shown};
}

// The bundle's interface description, without its <node> around it.
QString interfaceXML() {
    // Read once and kept for the life of the process, including the empty string that stands for a
    // failure.
    static const QString xml = [] {
        auto path = platform::Bundle::main().pathForResource("com.fennik.Mirrorlark.Application", "xml");
        if (!path) return QString();
        auto text = platform::readFile(*path);
        if (!text) return QString();
        auto begin = text->find("<interface");
        auto end = text->rfind("</interface>");
        if (begin == std::string::npos || end == std::string::npos) return QString();
        // Cuts from the first opening tag to the end of the last closing one, so several
        // interfaces stay together. In "<node><interface></interface></node>" begin is 6 and end
        // is 17, which gives 17 + 12 - 6 = 23 characters.
        return QString::fromStdString(text->substr(begin, end + std::string("</interface>").size() - begin));
    }();
    return xml;
}

// The answer of a bus call: the values of a success, or the error of a script error.
QDBusMessage replyFor(const QDBusMessage& call, const ScriptAnswer& answer) {
    // An error number wins over a result that was set as well.
    if (answer.errorNumber != 0)
        return call.createErrorReply(QString::fromStdString(ScriptingBus::errorNameForScriptError(answer.errorNumber)),
                                     QString::fromStdString(answer.errorText));
    // Tests whether there is a result, not whether it is true: a result of false is sent as false.
    if (answer.result) return call.createReply(QVariant(*answer.result));
    return call.createReply();
}

// The bus daemon's answer about a sender, without turning the event loop.
std::optional<uint32_t> askDaemon(const QDBusConnection& connection, const char* method, const QString& sender) {
    auto query =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    query << sender;
    QDBusMessage reply = connection.call(query, QDBus::Block);
    // An error reply, for instance because the sender has already left the bus, gives no value.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    bool ok = false;
    uint32_t value = reply.arguments().front().toUInt(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

}  // namespace

// Bus errors are told apart by name, so clients depend on these strings.
std::string ScriptingBus::errorNameForScriptError(int number) {
    switch (number) {
        case kScriptErrorWrongArguments:
            return "com.fennik.Mirrorlark.Error.WrongArguments";
        case kScriptErrorCannotHandle:
            return "com.fennik.Mirrorlark.Error.CannotHandle";
        case kScriptErrorUserCanceled:
            return "com.fennik.Mirrorlark.Error.UserCanceled";
        case kScriptErrorNoSuchObject:
            return "com.fennik.Mirrorlark.Error.NoSuchObject";
        // kScriptErrorInternal ends up here together with numbers that have no name of their own.
        default:
            return "com.fennik.Mirrorlark.Error.Internal";
    }
}

// The object that clients call. It holds the controller by reference, so the controller must
// outlive it.
class ScriptingBus::Object : public QDBusVirtualObject {
public:
    explicit Object(MainController& controller) : controller_(controller) {}

    QString introspect(const QString&) const override { return interfaceXML(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // False hands the message back to the bus library. A call without an interface is accepted
        // further down, since the bus lets callers leave it out; dispatch treats it as a command.
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        // Introspection and the peer interface are the bus library's.
        if (message.interface() != kPropertiesInterface && !message.interface().isEmpty() &&
            message.interface() != ScriptingBus::kInterfaceName)
            return false;
        // Keeps the bus library from answering by itself; the reply is sent later by dispatch or
        // by the finished command.
        message.setDelayedReply(true);
        // On the main thread, after whatever it is doing now.
        QMetaObject::invokeMethod(
            this, [this, message, connection] { dispatch(message, connection); }, Qt::QueuedConnection);
        // The queued call is bound to this object, so Qt drops it if the object is destroyed
        // first.
        return true;
    }

private:
    void dispatch(const QDBusMessage& call, QDBusConnection connection) {
        // For an incoming call, service() is the sender's name on the bus, and the daemon vouches
        // for the user behind it.
        const auto uid = askDaemon(connection, "GetConnectionUnixUser", call.service());
        // A sender whose user cannot be found out is refused like another user.
        if (!uid || *uid != ::getuid()) {
            log().default_(fmt::format("Refused a request of {} from another user", call.member().toStdString()));
            connection.send(
                call.createErrorReply(QDBusError::AccessDenied, "Only the user running Mirrorlark may script it."));
            return;
        }
        // The process id goes into CurrentRequest together with the command, so a call without one
        // cannot be handled.
        const auto pid = askDaemon(connection, "GetConnectionUnixProcessID", call.service());
        if (!pid) {
            connection.send(call.createErrorReply(QDBusError::AccessDenied, "The sender's process is not known."));
            return;
        }
        // Exceptions must not escape into Qt's event loop; they are turned into an error reply
        // here.
        try {
            if (call.interface() == kPropertiesInterface)
                properties(call, connection, static_cast<pid_t>(*pid));
            else
                command(call, connection, static_cast<pid_t>(*pid));
        } catch (const std::exception& e) {
            connection.send(call.createErrorReply("com.fennik.Mirrorlark.Error.Internal", e.what()));
        }
    }

    // Answers the standard property calls. Member and signature are matched together, which
    // guarantees that the arguments indexed below exist.
    void properties(const QDBusMessage& call, QDBusConnection& connection, pid_t pid) {
        const QString member = call.member();
        const auto args = call.arguments();
        auto wrongInterface = [&](const QVariant& v) {
            // An empty interface name is let through, as callers may leave it unspecified.
            return !v.toString().isEmpty() && v.toString() != ScriptingBus::kInterfaceName;
        };
        if (member == "Set" && call.signature() == "ssv") {
            connection.send(call.createErrorReply(QDBusError::PropertyReadOnly, "The property is read-only."));
            return;
        }
        const bool get = member == "Get" && call.signature() == "ss";
        const bool getAll = member == "GetAll" && call.signature() == "s";
        // get or getAll is tested first: only then is args[0] sure to be there.
        if ((get || getAll) && wrongInterface(args[0])) {
            connection.send(call.createErrorReply(QDBusError::UnknownInterface, "No such interface."));
            return;
        }
        if (get) {
            // Stays alive to the end of the block, so it covers the reading of the property.
            MLAppleScriptClient::CurrentRequest request(pid, kGet);
            auto value = property(args[1].toString().toStdString());
            if (!value) {
                // No value at all means an unknown name; a value with an error number is a known
                // property that cannot be read now.
                connection.send(call.createErrorReply(QDBusError::UnknownProperty, "No such property."));
            } else if (value->errorNumber) {
                connection.send(replyFor(call, value->error));
            } else {
                // Get has to return a variant, hence the QDBusVariant around the value. In GetAll
                // the map type already implies it.
                connection.send(call.createReply(QVariant::fromValue(QDBusVariant(value->value))));
            }
            return;
        }
        if (getAll) {
            MLAppleScriptClient::CurrentRequest request(pid, kGet);
            QVariantMap all;
            // Properties in error are left out instead of failing the whole call: with no settings
            // document open, the map has three entries, not four. A new property must be added
            // here as well as in property().
            for (const char* name : {"appStatus", "currentSettingsDocument", "name", "version"})
                if (auto value = property(name); value && !value->errorNumber) all.insert(name, value->value);
            connection.send(call.createReply(QVariant::fromValue(all)));
            return;
        }
        connection.send(call.createErrorReply(QDBusError::InvalidArgs, "Unknown method or wrong arguments."));
    }

    // Either a value, or an error number with the answer to send for it; errorNumber decides which
    // one counts.
    struct PropertyValue {
        QVariant value;
        std::optional<int> errorNumber;
        ScriptAnswer error;
    };
    std::optional<PropertyValue> property(const std::string& name) {
        if (name == "appStatus") {
            controller_.delegateHandlesKey(name);
            // The cast fixes the type on the bus as an unsigned integer.
            return PropertyValue{QVariant(static_cast<uint>(ScriptingStatus::appStatus())), std::nullopt, {}};
        }
        if (name == "currentSettingsDocument") {
            controller_.delegateHandlesKey(name);
            if (auto path = controller_.currentSettingsDocument())
                return PropertyValue{QVariant(QString::fromStdString(*path)), std::nullopt, {}};
            return PropertyValue{{},
                                 kScriptErrorNoSuchObject,
                                 {kScriptErrorNoSuchObject, "No settings document is open.", std::nullopt}};
        }
        const auto& bundle = platform::Bundle::main();
        if (name == "name") {
            // A bundle without a name still answers, with the fallback below.
            std::string n = bundle.infoDictionary().getString("CFBundleName");
            return PropertyValue{QVariant(QString::fromStdString(n.empty() ? "Mirrorlark" : n)), std::nullopt, {}};
        }
        if (name == "version")
            return PropertyValue{QVariant(QString::fromStdString(bundle.shortVersionString())), std::nullopt, {}};
        return std::nullopt;
    }

    void command(const QDBusMessage& call, QDBusConnection& connection, pid_t pid) {
        const QString member = call.member();
        const QString signature = call.signature();
        const auto args = call.arguments();
        // The reply function copies the call and the connection, because a command may finish
        // after command() has returned.
        auto make = [&](const ScriptCommandDescription& description) {
            return std::make_shared<ScriptCommand>(description, [call, connection](const ScriptAnswer& answer) {
                connection.send(replyFor(call, answer));
            });
        };
        struct Entry {
            const char* signature;
            std::function<void()> handle;
        };
        // Built anew for each call, since the handlers refer to this call's arguments. Capturing
        // by reference works because the chosen handler runs before command() returns.
        const std::map<QString, Entry> commands{
            {"RunUsingSettings",
             {"vb",
              [&] {
                  // If the controller keeps no pointer to c, the end of this handler destroys it
                  // and its destructor sends the reply. Being declared before request, c goes
                  // after it. The other handlers follow the same order.
                  auto c = make(kRun);
                  MLAppleScriptClient::CurrentRequest request(pid, kRun);
                  controller_.handleRunScriptCommand(c, scriptValue(args[0]), args[1].toBool());
              }}},
            {"Open",
             {"as",
              [&] {
                  auto c = make(kOpen);
                  MLAppleScriptClient::CurrentRequest request(pid, kOpen);
                  std::vector<std::string> files;
                  // The signature "as" arrives as a string list; an empty list is passed on as no
                  // files.
                  for (const auto& f : args[0].toStringList()) files.push_back(f.toStdString());
                  controller_.interceptAndHandleOpenScriptCommand(c, files);
              }}},
            {"Quit",
             {"u",
              [&] {
                  auto c = make(kQuit);
                  MLAppleScriptClient::CurrentRequest request(pid, kQuit);
                  controller_.interceptAndHandleQuitScriptCommand(c);
              }}},
            {"Eject",
             {"v",
              [&] {
                  auto c = make(kEject);
                  MLAppleScriptClient::CurrentRequest request(pid, kEject);
                  controller_.ejectDiskVolumeCommand(c, scriptValue(args[0]));
              }}},
            {"EjectSettingsVolume",
             {"s",
              [&] {
                  auto c = make(kEject);
                  MLAppleScriptClient::CurrentRequest request(pid, kEject);
                  controller_.ejectSettingsVolumeCommand(c, args[0].toString().toStdString());
              }}},
            {"AlertWithTimeout",
             {"sssi",
              [&] {
                  auto c = make(kAlert);
                  MLAppleScriptClient::CurrentRequest request(pid, kAlert);
                  controller_.alertUserWithTimeoutCommand(c, args[0].toString().toStdString(),
                                                          args[1].toString().toStdString(),
                                                          args[2].toString().toStdString(), args[3].toInt());
              }}},
            {"MountDevice",
             {"v",
              [&] {
                  auto c = make(kMount);
                  MLAppleScriptClient::CurrentRequest request(pid, kMount);
                  controller_.mountDiskVolumeCommand(c, scriptValue(args[0]));
              }}},
        };
        auto it = commands.find(member);
        if (it == commands.end()) {
            connection.send(call.createErrorReply(QDBusError::UnknownMethod, "No such method."));
            return;
        }
        // Handlers index their arguments unchecked, so this must come before them: "vb" ensures
        // that RunUsingSettings has args[0] and args[1]. A mismatch is answered with
        // "RunUsingSettings takes the arguments (vb)."
        if (signature != it->second.signature) {
            connection.send(call.createErrorReply(
                QDBusError::InvalidArgs,
                QString("%1 takes the arguments (%2).").arg(member, QString(it->second.signature))));
            return;
        }
        it->second.handle();
    }

    MainController& controller_;
};

ScriptingBus::ScriptingBus(MainController& controller) : controller_(controller) {
    static std::atomic<int> counter{0};
    // Qt finds connections by name within the process, so each instance needs its own; the first
    // is "mirrorlark-scripting-1".
    connectionName_ = fmt::format("mirrorlark-scripting-{}", ++counter);
}

ScriptingBus::~ScriptingBus() {
    // Nothing to undo when start() was never called.
    if (!connected_) return;
    {
        // The inner block lets go of this handle before disconnectFromBus, because Qt keeps a
        // connection open while a handle to it exists.
        QDBusConnection connection(QString::fromStdString(connectionName_));
        connection.unregisterObject(kObjectPath);
        connection.unregisterService(kServiceName);
    }
    QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName_));
}

bool ScriptingBus::start() {
    // A connection of its own to the session bus the environment names now
    // (the bus library would keep the first address it ever read).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    QDBusConnection connection =
        address ? QDBusConnection::connectToBus(QString::fromUtf8(address), QString::fromStdString(connectionName_))
                : QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromStdString(connectionName_));
    // Set even if connecting failed, so that the destructor still removes the connection's name
    // from Qt's list.
    connected_ = true;
    if (!connection.isConnected()) {
        log().error("Scripting is not available: no session bus (" + connection.lastError().message().toStdString() +
                    ")");
        return false;
    }
    // Must live as long as it is registered, so it is held in a member and not in a local.
    object_ = std::make_unique<Object>(controller_);
    // SingleNode limits the object to this one path, without the paths below it.
    if (!connection.registerVirtualObject(kObjectPath, object_.get(), QDBusConnection::SingleNode)) {
        log().error("Scripting is not available: the object path is taken");
        return false;
    }
    // The name comes last: a client that sees it appear finds the object already in place.
    if (!connection.registerService(kServiceName)) {
        log().error(fmt::format("Scripting is not available: the name {} is taken", kServiceName));
        // Takes the object back, so that a failed start leaves nothing answering on this
        // connection. The connection itself stays until the destructor.
        connection.unregisterObject(kObjectPath);
        return false;
    }
    return true;
}
