// Where each port's shared instance is kept; what fills the slots is the
// program's start.
#include "app/session/ports/AlertPresenter.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/session/ports/ScheduledCopyServices.h"
#include "app/session/ports/SharedPort.h"
#include "app/session/ports/VolumeRegistry.h"

#include <cstdio>
#include <cstdlib>

// SharedPort::get() returns a reference and has nothing to refer to when both slots are empty, so
// this must not return.
void sharedPortMissing(const char* name) {
    std::fprintf(stderr, "No %s is installed: the program must install one (or the headless defaults) at its start.\n",
                 name);
    std::abort();
}

// The accessors of one port over its slot.
#define ML_SHARED_PORT_ACCESSORS(Port, label)                   \
    namespace {                                                 \
    SharedPort<Port> g##Port(label);                            \
    }                                                           \
    Port& Port::shared() { return g##Port.get(); }              \
    void Port::setShared(Port* port) { g##Port.install(port); } \
    void Port::setDefault(Port* port) { g##Port.setDefault(port); }

// Each use defines one slot and the three static members over it. The slot's constexpr constructor
// initializes it before any dynamic initialization, so other static objects may already set it. It
// holds a bare pointer and deletes nothing: the installer keeps the object alive while it is in
// use.
ML_SHARED_PORT_ACCESSORS(AlertPresenter, "alert presenter")
ML_SHARED_PORT_ACCESSORS(MainControllerServices, "main controller")
ML_SHARED_PORT_ACCESSORS(VolumeRegistry, "volume registry")
ML_SHARED_PORT_ACCESSORS(ScheduledCopyServices, "scheduled-copy services")
