#pragma once
// The information property list built into the MLDiag program.
#include "platform/Plist.h"

// The parsed dictionary; an empty one when the built-in text does not parse.
platform::plist::Value embeddedInfoDictionary();
