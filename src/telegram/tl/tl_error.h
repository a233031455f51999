#pragma once

#include "core/app_error.h"

// Failures of the TL layer. All of them are programming or protocol faults, never operator mistakes, so
// their texts are plain English diagnostics that end up in logs and behind the generic error text.

// Base of every TL failure; catch this to treat any of them alike.
class TlError : public AppError {
public:
    using AppError::AppError;
};

// Bytes that cannot be parsed: unknown constructor id, truncated input, a length larger than what is
// left, nesting too deep, a bad gzip_packed body, trailing bytes after a complete object.
class TlDecodeError : public TlError {
public:
    using TlError::TlError;
};

// A value that cannot be written: a required field left empty, a value of the wrong kind for its type.
class TlEncodeError : public TlError {
public:
    using TlError::TlError;
};

// A field the constructor does not declare, or a value whose kind does not fit the field's type.
class TlFieldError : public TlError {
public:
    using TlError::TlError;
};

// The schema text does not parse, or a constructor name is not declared.
class TlSchemaError : public TlError {
public:
    using TlError::TlError;
};
