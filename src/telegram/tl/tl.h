#pragma once

// Everything of the TL layer in one include.
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_dict.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_schema.h"
#include "telegram/tl/tl_value.h"
#include "telegram/tl/tl_writer.h"
