// The process-wide logger. Every module logs through these macros so that
// each line carries its caller's file and line. The program configures the
// logger once at start (its output is discarded in the shipped binary).
#pragma once

#ifndef SPDLOG_ACTIVE_LEVEL
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#endif
#include <spdlog/spdlog.h>

#define LOG_TRACE(...) SPDLOG_TRACE(__VA_ARGS__)
#define LOG_DEBUG(...) SPDLOG_DEBUG(__VA_ARGS__)
#define LOG_INFO(...) SPDLOG_INFO(__VA_ARGS__)
#define LOG_WARN(...) SPDLOG_WARN(__VA_ARGS__)
#define LOG_ERROR(...) SPDLOG_ERROR(__VA_ARGS__)
// "fatal" and "panic" both map to spdlog's critical level.
#define LOG_FATAL(...) SPDLOG_CRITICAL(__VA_ARGS__)
