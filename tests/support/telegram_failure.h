#pragma once

#include <QString>

#include <exception>

// How a failed task's error reads, for comparing against what a test expects. Any thread.
namespace test_support {

// The error's what() text.
QString error_text_of(const std::exception_ptr &error);
// Telegram's message as it was sent ("FILE_PART_1_MISSING") for errors Telegram answered; any other
// error reads "other: <text>", so it can never pass for a Telegram name.
QString error_name_of(const std::exception_ptr &error);
// The Telegram name without its number ("FLOOD_WAIT") for errors Telegram answered, else the text.
QString telegram_name_of(const std::exception_ptr &error);

}  // namespace test_support
