// vartap table rows that cannot be wrong: each builder takes the variable (or function) itself,
// chooses the type code from its type and a string's maxLength from its buffer, and checks the
// name and the text against the limits of engine.h at compile time. A variable of a type the
// engine has no code for, a name longer than VARTAP_MAX_NAME, or a string buffer the packet cannot
// carry is a compile error, never memory written through the wrong width.
//
// Types: int8_t, int16_t, int32_t (VarInt8, VarInt16, VarInt32), uint8_t, uint16_t, uint32_t
// (VarUInt8, VarUInt16, VarUInt32), int64_t and uint64_t (VarInt64, VarUInt64), float (VarFloat;
// not with VARTAP_WITHOUT_FLOAT), a one-byte bool (VarBool), char[N] (VarString with maxLength
// N - 1), void (void) (VarAction) and const char *(void) (VarTextFunction). In C++ any other
// integer type takes the code of its width and signedness (long is VarInt32 or VarInt64). Nothing
// else: double, plain char and the rest are refused; use a raw VariableEntry for anything the
// builders refuse.
//
// Limits checked: the name has at most VARTAP_MAX_NAME characters; a char[N] holds at most
// VARTAP_MAX_VALUE characters (N - 1), so that its Read fits; in a writable row the name and
// N - 1 together are at most VARTAP_MAX_WRITE, so that a Write of the longest text fits. Names
// must be string literals.
//
// C++ (constexpr, so the table can be constexpr and live in read-only memory):
//     constexpr VariableEntry table[] = {
//         vartap::Row("speed", speed),                  // int32_t speed;
//         vartap::Row("label", label, 1),               // char label[16]; metaCode 1
//         vartap::Row("reset", Reset),                  // void Reset();
//         vartap::ReadOnlyRow("version", kVersion),     // const char kVersion[] = "1.2";
//         VARTAP_END_OF_TABLE,
//     };
// C11 (_Generic; the table can be static const):
//     static const VariableEntry table[] = {
//         VARTAP_ROW("speed", speed, 0),
//         VARTAP_ROW("label", label, 1),
//         VARTAP_ACTION_ROW("reset", Reset, 2),
//         VARTAP_TEXT_ROW("uptime", Uptime, 0),
//         VARTAP_READ_ONLY_ROW("version", version, 0),
//         VARTAP_END_OF_TABLE,
//     };
#ifndef VARTAP_ROWS_H
#define VARTAP_ROWS_H

#include "vartap/engine.h"

#ifdef __cplusplus

#include <cstddef>
#include <limits>
#include <type_traits>

#define VARTAP_END_OF_TABLE                                                                        \
    { nullptr, nullptr, 0, 0, 0 }

namespace vartap {
namespace rows_detail {

// The type code of a variable of type T; a type without one has none, and says so. Integers take
// the code of their width and signedness; plain char (a character, signed or not by platform) and
// double have none.
template <typename T> constexpr uint8_t IntegerCode() {
    constexpr bool isSigned = std::is_signed<T>::value;
    switch (sizeof(T)) {
    case 1:
        return isSigned ? VarInt8 : VarUInt8;
    case 2:
        return isSigned ? VarInt16 : VarUInt16;
    case 4:
        return isSigned ? VarInt32 : VarUInt32;
    case 8:
        return isSigned ? VarInt64 : VarUInt64;
    default:
        return 0;
    }
}
template <typename T, typename = void> struct TypeCode {
    static constexpr bool known = false;
    static constexpr uint8_t code = 0;
};
template <typename T>
struct TypeCode<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                    !std::is_same<T, char>::value>> {
    static constexpr uint8_t code = IntegerCode<T>();
    static constexpr bool known = code != 0;
};
template <> struct TypeCode<bool> {
    static constexpr bool known = sizeof(bool) == 1; // VarBool stores one byte
    static constexpr uint8_t code = VarBool;
};
#if !defined(VARTAP_WITHOUT_FLOAT)
template <> struct TypeCode<float> {
    static constexpr bool known = sizeof(float) == 4 && std::numeric_limits<float>::is_iec559;
    static constexpr uint8_t code = VarFloat;
};
#endif

template <std::size_t N> constexpr void CheckName() {
    static_assert(N >= 1 && N - 1 <= VARTAP_MAX_NAME,
                  "the name is longer than VARTAP_MAX_NAME: a Read or Get of it cannot fit");
}

template <typename T>
constexpr VariableEntry DataRow(const char *name, T &variable, uint8_t mark, int8_t metaCode) {
    using Plain = std::remove_cv_t<T>;
    static_assert(TypeCode<Plain>::known,
                  "no type code for this variable's type: use an integer of 8 to 64 bits, float, "
                  "a one-byte bool or char[N] (double has no rule in this engine)");
    return {name, const_cast<void *>(static_cast<const volatile void *>(&variable)),
            static_cast<uint8_t>(TypeCode<Plain>::code | mark), metaCode, 0};
}

template <std::size_t M>
constexpr VariableEntry StringRow(const char *name, const char (&text)[M], uint8_t mark,
                                  int8_t metaCode) {
    static_assert(M - 1 <= VARTAP_MAX_VALUE,
                  "the string buffer holds more than VARTAP_MAX_VALUE characters: a Read of "
                  "its longest text cannot fit");
    return {name, const_cast<char *>(text), static_cast<uint8_t>(VarString | mark), metaCode,
            static_cast<uint8_t>(M - 1)};
}

} // namespace rows_detail

// A writable variable: an integer of 8 to 64 bits, float or a one-byte bool.
template <std::size_t N, typename T>
constexpr VariableEntry Row(const char (&name)[N], T &variable, int8_t metaCode = 0) {
    static_assert(!std::is_const<T>::value, "a const variable can only be in a ReadOnlyRow");
    rows_detail::CheckName<N>();
    return rows_detail::DataRow(name, variable, 0, metaCode);
}

// A writable string buffer: maxLength is N - 1.
template <std::size_t N, std::size_t M>
constexpr VariableEntry Row(const char (&name)[N], char (&text)[M], int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    static_assert((N - 1) + (M - 1) <= VARTAP_MAX_WRITE,
                  "the name and the string buffer's longest text are more than VARTAP_MAX_WRITE "
                  "characters: a Write of the longest text cannot fit");
    return rows_detail::StringRow(name, text, 0, metaCode);
}

// Functions: a Read calls them; a Write never does.
template <std::size_t N>
constexpr VariableEntry Row(const char (&name)[N], void (&action)(), int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    return {name, &action, VarAction, metaCode, 0};
}
template <std::size_t N>
constexpr VariableEntry Row(const char (&name)[N], const char *(&text)(), int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    return {name, &text, VarTextFunction, metaCode, 0};
}

// Rows no peer may write (VarReadOnly): a variable as for Row, or a string buffer; either may be
// const.
template <std::size_t N, typename T>
constexpr VariableEntry ReadOnlyRow(const char (&name)[N], T &variable, int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    if constexpr (std::is_array<T>::value) {
        return rows_detail::StringRow(name, variable, VarReadOnly, metaCode);
    } else {
        return rows_detail::DataRow(name, variable, VarReadOnly, metaCode);
    }
}
template <std::size_t N>
constexpr VariableEntry ReadOnlyRow(const char (&name)[N], void (&action)(), int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    return {name, &action, VarAction | VarReadOnly, metaCode, 0};
}
template <std::size_t N>
constexpr VariableEntry ReadOnlyRow(const char (&name)[N], const char *(&text)(),
                                    int8_t metaCode = 0) {
    rows_detail::CheckName<N>();
    return {name, &text, VarTextFunction | VarReadOnly, metaCode, 0};
}

} // namespace vartap

#else // C11

#include <stdbool.h>

#define VARTAP_END_OF_TABLE                                                                        \
    { 0, {0}, 0, 0, 0 }

// 0, or a compile error with `message` when `condition` does not hold.
#define VARTAP_CHECK_(condition, message)                                                          \
    (0 * sizeof(struct {                                                                           \
         _Static_assert(condition, message);                                                       \
         int vartap_check_;                                                                        \
     }))

#if defined(VARTAP_WITHOUT_FLOAT)
#define VARTAP_FLOAT_CODE_(qualifier)
#else
#define VARTAP_FLOAT_CODE_(qualifier) , qualifier float * : VarFloat
#endif
#define VARTAP_TYPE_CODES_(qualifier)                                                              \
    qualifier bool                                                                                 \
        * : VarBool,                                                                               \
            qualifier int8_t                                                                       \
                * : VarInt8,                                                                       \
                    qualifier int16_t                                                              \
                        * : VarInt16,                                                              \
                            qualifier int32_t                                                      \
                                * : VarInt32,                                                      \
                                    qualifier uint8_t                                              \
                                        * : VarUInt8,                                              \
                                            qualifier uint16_t                                     \
                                                * : VarUInt16,                                     \
                                                    qualifier uint32_t                             \
                                                        * : VarUInt32,                             \
                                                            qualifier int64_t                      \
                                                                * : VarInt64,                      \
                                                                    qualifier uint64_t             \
                                                                        * : VarUInt64              \
                                                                            VARTAP_FLOAT_CODE_(    \
                                                                                qualifier)
#define VARTAP_TYPE_CODE_(x) _Generic(&(x), VARTAP_TYPE_CODES_(), char(*)[sizeof(x)] : VarString)
#define VARTAP_CONST_TYPE_CODE_(x)                                                                 \
    _Generic(&(x), VARTAP_TYPE_CODES_(), char(*)[sizeof(x)]                                        \
             : VarString, VARTAP_TYPE_CODES_(const), const char(*)[sizeof(x)]                      \
             : VarString)
#define VARTAP_MAX_LENGTH_(x)                                                                      \
    _Generic(&(x), char(*)[sizeof(x)]                                                              \
             : sizeof(x) - 1, const char(*)[sizeof(x)]                                             \
             : sizeof(x) - 1, default : 0)

#define VARTAP_NAME_CHECK_(name)                                                                   \
    VARTAP_CHECK_(sizeof(name) - 1 <= VARTAP_MAX_NAME,                                             \
                  "the name is longer than VARTAP_MAX_NAME: a Read or Get of it cannot fit")
#define VARTAP_VALUE_CHECK_(x)                                                                     \
    VARTAP_CHECK_(VARTAP_MAX_LENGTH_(x) <= VARTAP_MAX_VALUE,                                       \
                  "the string buffer holds more than VARTAP_MAX_VALUE characters: a Read of its "  \
                  "longest text cannot fit")
#define VARTAP_WRITE_CHECK_(name, x)                                                               \
    VARTAP_CHECK_(VARTAP_MAX_LENGTH_(x) == 0 ||                                                    \
                      sizeof(name) - 1 + VARTAP_MAX_LENGTH_(x) <= VARTAP_MAX_WRITE,                \
                  "the name and the string buffer's longest text are more than "                   \
                  "VARTAP_MAX_WRITE characters: a Write of the longest text cannot fit")

// A writable variable: an integer of 8 to 64 bits (the <stdint.h> types), float, bool or char[N]
// (maxLength N - 1).
#define VARTAP_ROW(name, variable, metaCode)                                                       \
    {                                                                                              \
        "" name "", {.data = &(variable)}, (uint8_t)VARTAP_TYPE_CODE_(variable),                   \
            (int8_t)(metaCode),                                                                    \
            (uint8_t)(VARTAP_MAX_LENGTH_(variable) + VARTAP_NAME_CHECK_(name) +                    \
                      VARTAP_VALUE_CHECK_(variable) + VARTAP_WRITE_CHECK_(name, variable))         \
    }

// A row no peer may write; the variable may be const.
#define VARTAP_READ_ONLY_ROW(name, variable, metaCode)                                             \
    {                                                                                              \
        "" name "", {.data = (void *)&(variable)},                                                 \
            (uint8_t)(VARTAP_CONST_TYPE_CODE_(variable) | VarReadOnly), (int8_t)(metaCode),        \
            (uint8_t)(VARTAP_MAX_LENGTH_(variable) + VARTAP_NAME_CHECK_(name) +                    \
                      VARTAP_VALUE_CHECK_(variable))                                               \
    }

// Functions: void F(void) and const char *F(void); a Read calls them, a Write never does.
#define VARTAP_FUNCTION_ROW_(name, function, member, shape, code, metaCode)                        \
    {                                                                                              \
        "" name "", {.member = (function)}, (uint8_t)(code), (int8_t)(metaCode),                   \
            (uint8_t)(VARTAP_NAME_CHECK_(name) +                                                   \
                      VARTAP_CHECK_(_Generic(&(function), shape : 1, default : 0),                 \
                                    "the function has the wrong shape for this row"))              \
    }
#define VARTAP_ACTION_ROW(name, function, metaCode)                                                \
    VARTAP_FUNCTION_ROW_(name, function, action, void (*)(void), VarAction, metaCode)
#define VARTAP_TEXT_ROW(name, function, metaCode)                                                  \
    VARTAP_FUNCTION_ROW_(name, function, text, const char *(*)(void), VarTextFunction, metaCode)
#define VARTAP_READ_ONLY_ACTION_ROW(name, function, metaCode)                                      \
    VARTAP_FUNCTION_ROW_(name, function, action, void (*)(void), VarAction | VarReadOnly, metaCode)
#define VARTAP_READ_ONLY_TEXT_ROW(name, function, metaCode)                                        \
    VARTAP_FUNCTION_ROW_(name, function, text, const char *(*)(void),                              \
                         VarTextFunction | VarReadOnly, metaCode)

#endif

#endif
