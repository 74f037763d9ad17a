// Redaction of texts that come from servers and failed network calls (response bodies,
// error messages quoting URLs, headers or query strings) before they are shown or
// written: values of well-known secret parameters and JSON keys, bearer tokens and basic
// credentials are replaced by "REDACTED", and texts are cut to a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace ui {

// The replacement of every removed value.
inline constexpr std::string_view kRedacted = "REDACTED";

// Byte limits: server messages and error texts; platform texts.
inline constexpr std::size_t kMessageLimit = 300;
inline constexpr std::size_t kPlatformTextLimit = 2000;

// s with every secret value replaced: query-style parameters ("token=...", "code=...",
// "x-amz-signature=...", in any letter case), JSON-style keys ("password": "...",
// 'api_key': '...', and the escaped \"key\":\"...\" form), the token after "Bearer " and
// the credentials after "Basic ", both in any letter case.
std::string ScrubSecrets(std::string_view s);

// s with the value of every "<name>=" parameter replaced (name matched in any letter
// case, but not as the tail of a longer name such as "barcode" for "code"). The value
// runs up to the next delimiter (tab, line feed, space, '"', '&', '\'', ')', ',', ';',
// '}') or the end; an empty value is replaced too.
std::string RedactParam(std::string_view s, std::string_view name);

// s with the token after every occurrence of marker (matched exactly, letter case
// included) replaced, up to the next delimiter.
std::string RedactAfter(std::string_view s, std::string_view marker);

// s trimmed and, when longer than limit bytes, cut at its last space beyond the middle
// of the limit (else at the limit, never inside a UTF-8 sequence), trimmed again and
// ended with "…".
std::string TruncateBytes(std::string_view s, std::size_t limit);

// The server's own message in a JSON object body ("message", "detail",
// "error_description", "error", "title": the first non-blank string), scrubbed and cut
// to kMessageLimit; empty when the body is no JSON object or holds none.
std::string ServerMessage(std::string_view body);

// ServerMessage(body), else "The server rejected the request (HTTP <status>)." for a
// positive status, else empty.
std::string APIDetail(int status, std::string_view body);

// The error's text, scrubbed and cut to kMessageLimit; empty for no error.
std::string SafeErr(const lib::Error& err);

// The URL without user information and fragment; empty when it does not parse or has
// no host. The query is kept as it is.
std::string SafeURL(std::string_view url);

// s without control characters (U+0000..U+001F and U+007F..U+009F, so tabs and line
// breaks too), whole escape sequences and bidi controls (lib::PlainText), each invalid
// UTF-8 byte as U+FFFD, surrounding white space trimmed.
std::string Printable(std::string_view s);

// Printable for text that is a multi-line reply (an assistant's answer): the same rule,
// but line feeds are kept ("\r\n" and a lone "\r" become "\n").
std::string PrintableLines(std::string_view s);

// Text from the platform made safe to show: secrets redacted, control characters
// removed, cut to kPlatformTextLimit bytes.
std::string platformText(const std::string& s);
// An uncoded failure whose text may quote a server's answer (a refused refresh, an
// unreadable reply), as the person sees it: the text with secrets scrubbed and cut to
// kMessageLimit bytes, the chain kept underneath for callers that look into it. A text
// that needs no change, and coded and usage errors (their parts are cleaned where they
// are shown), are returned as they are.
lib::Error scrubbedError(const lib::Error& err);

}  // namespace ui
