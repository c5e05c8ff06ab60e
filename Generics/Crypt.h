#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Keyed substitution with random filler for secrets kept in the settings store (not encryption).
// Texts are UTF-8; the scrambler works on code points 0 to 255, so a value scrambled on one
// platform unscrambles on the other.
class TCrypt {
public:
    static const std::string PwdCharSet;

    // The scrambled form; the empty text when the security string is not valid.
    // A text holding a code point above U+00FF cannot be scrambled: throws AppError, so that
    // nothing ever stores a value that would unscramble to a different text.
    static std::string EncodePWDEx(const std::string &Data, const std::string &SecurityString, int32_t MinV,
                                   int32_t MaxV);
    // The plain text; empty for no code character; the error marker (U+0001) for an invalid
    // security string or an odd number of code characters.
    static std::string DecodePWDEx(const std::string &Data, const std::string &SecurityString);
    static std::string MakeRNDString(const std::string &Chars, int32_t Count);
    // True when every code point of Data is at most U+00FF.
    static bool CanEncode(const std::string &Data);
    static const std::string ErrorMarker;
};

// The system's one security string (a build setting shared by both programs).
const std::string &PwdSecurityString();

// The form a secret is stored in: scrambled with PwdSecurityString between two "~", the first
// followed by a check value of the plain text, so that a stored value cut or lengthened is
// refused rather than unscrambled into another secret. The marks and the check are characters
// DecodePWDEx passes over, so earlier versions still read the secret. Empty as EncodePWDEx is,
// and failing as it does for a text it cannot scramble. The one writer of stored secrets.
std::string ScrambleForStore(const std::string &plain);

// The plain text of a secret as the settings store keeps it (ScrambleForStore, or scrambled
// without a check by an earlier version); nullopt when it does not unscramble (DecodePWDEx gives
// the error marker) or does not match its check value.
std::optional<std::string> TryUnscrambleStored(const std::string &stored);
// The same for the settings value `name`, failing with AppError DamagedSecretText(name) when it
// does not unscramble, so that the marker is never sent in place of the secret.
std::string UnscrambleStored(const std::string &name, const std::string &stored);
// "The stored <name> cannot be read; enter it again in the settings program"
std::string DamagedSecretText(const std::string &name);
