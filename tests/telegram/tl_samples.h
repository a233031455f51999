#pragma once

#include "telegram/tl/tl.h"

// Sample values generated from the schema, for round trips over every declaration.
namespace tl_samples {

enum class Flags {
    All,   // every optional field set
    None,  // no optional field set
    Even,  // fields on even flag bits set (bits shared by several fields stay consistent)
};

// An object of the constructor (or method) with its required fields filled and optional ones per
// `flags`; nested objects are the cheapest constructor of their type with every optional field empty.
TlObject sample_object(const TlConstructor &ctor, Flags flags);

// A value of the type; nested objects as above.
TlValue sample_value(const TlTypeRef &type, int depth = 0);

// A messages.messages answer with `count` channel messages that carry text, entities and a keyboard.
TlObject message_heavy_answer(int count);

}  // namespace tl_samples
