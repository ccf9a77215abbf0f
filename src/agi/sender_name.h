// The sender of a PJSIP message with its display name as it was sent.
//
// PJSIP hands the dialplan MESSAGE(from) as `"Name" <sip:user@host>`: the
// display name in quotes (backslash escapes kept), the URI without port,
// parameters or tag. But it turns every byte of a non-ASCII character in
// the name into a space, so "Zoë Ørsted" arrives as "Zo     rsted".
// MESSAGE_DATA(From) keeps the header as sent.
#ifndef HOLLOWMERE_SENDER_NAME_H_
#define HOLLOWMERE_SENDER_NAME_H_

#include <optional>
#include <string>
#include <string_view>

namespace hollowmere {

// The display name of a From header read as an RFC 3261 name-addr, as it
// stands between the quotes of MESSAGE(from): a quoted string's content
// with its escapes, or the token sequence; empty for none (a bare
// address, or "<" first). nullopt when the header is neither a name-addr
// nor a bare address that begins so, or when a quoted name is not valid
// UTF-8.
std::optional<std::string_view> DisplayName(std::string_view from_header);

// `message_from` with the display name that `from_header` carries in
// place of the one PJSIP rewrote. Only the bytes PJSIP turned into
// spaces can change: unless the header's name, its non-ASCII bytes made
// spaces, is exactly the quoted name that `message_from` begins with,
// `message_from` is returned as it stands. So an ASCII sender's comes
// back byte for byte, and so does any header that can't be parsed.
std::string SenderAsSent(std::string_view message_from, std::string_view from_header);

}  // namespace hollowmere

#endif  // HOLLOWMERE_SENDER_NAME_H_
