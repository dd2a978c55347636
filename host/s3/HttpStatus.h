#pragma once

// The statuses that the gateway's answers are told apart by.
namespace HttpStatus {
inline constexpr long kOk = 200;
inline constexpr long kNoContent = 204;
inline constexpr long kPartial = 206;
inline constexpr long kNotModified = 304;
inline constexpr long kForbidden = 403;
inline constexpr long kNotFound = 404;
inline constexpr long kPreconditionFailed = 412;
} // namespace HttpStatus
