// Every implemented operation, one row each, as OP(name, mnemonic, checks, handler):
// - name: its `Op` enumerator;
// - mnemonic: the decoder's ZYDIS_MNEMONIC_ suffix for it; INVALID for an operation that the
//   encoding tells apart rather than the mnemonic (RETF is Zydis' RET with a far branch type);
// - checks: the RunCheck bit the run looks at around it (a block of straight-line code ends at
//   BRANCH and IF_OR_HALT);
// - handler: how execute.cpp picks the handler for the decoded instruction `insn`, with the
//   enumerators of its choices (widths, string sources, branch senses) in scope.
// The enum, the decoder's mnemonic map, the checks and the dispatch all expand these rows, so a
// new instruction is one row here plus its exec function. Zydis' names differ from the 8086
// manual's in places: jnb is JAE, jnle is JG, fwait is WAIT.
#pragma once

// clang-format off
#define TORVANE_OPERATIONS(OP)                                                                     \
    /* data movement */                                                                            \
    OP(Mov,    MOV,     NONE,       two_operand_form<Move>(insn))                                  \
    OP(Xchg,   XCHG,    NONE,       falls_through<exec_xchg>)                                      \
    OP(Lea,    LEA,     NONE,       falls_through<exec_lea>)                                       \
    OP(Lds,    LDS,     NONE,       falls_through<exec_lds>)                                       \
    OP(Les,    LES,     NONE,       falls_through<exec_les>)                                       \
    OP(Cbw,    CBW,     NONE,       on_cpu<exec_cbw>)                                              \
    OP(Cwd,    CWD,     NONE,       on_cpu<exec_cwd>)                                              \
    OP(Salc,   SALC,    NONE,       on_cpu<exec_salc>)                                             \
    /* arithmetic */                                                                               \
    OP(Add,    ADD,     NONE,       two_operand_form<Binary<alu_add, Store>>(insn))                \
    OP(Adc,    ADC,     NONE,       two_operand_form<Binary<alu_adc, Store>>(insn))                \
    OP(Sub,    SUB,     NONE,       two_operand_form<Binary<alu_sub, Store>>(insn))                \
    OP(Sbb,    SBB,     NONE,       two_operand_form<Binary<alu_sbb, Store>>(insn))                \
    OP(Cmp,    CMP,     NONE,       two_operand_form<Binary<alu_sub, Discard>>(insn))              \
    OP(Inc,    INC,     NONE,       one_operand_form<Unary<alu_inc>>(insn))                        \
    OP(Dec,    DEC,     NONE,       one_operand_form<Unary<alu_dec>>(insn))                        \
    OP(Neg,    NEG,     NONE,       one_operand_form<Unary<alu_neg>>(insn))                        \
    OP(Mul,    MUL,     NONE,       falls_through<exec_mul>)                                       \
    OP(Imul,   IMUL,    NONE,       falls_through<exec_imul>)                                      \
    OP(Div,    DIV,     NONE,       falls_through<exec_div<Unsigned>>)                             \
    OP(Idiv,   IDIV,    NONE,       falls_through<exec_div<Signed>>)                               \
    /* BCD adjust */                                                                               \
    OP(Daa,    DAA,     NONE,       on_cpu<exec_decimal_adjust<Addition>>)                         \
    OP(Das,    DAS,     NONE,       on_cpu<exec_decimal_adjust<Subtraction>>)                      \
    OP(Aaa,    AAA,     NONE,       on_cpu<exec_ascii_adjust<Addition>>)                           \
    OP(Aas,    AAS,     NONE,       on_cpu<exec_ascii_adjust<Subtraction>>)                        \
    OP(Aam,    AAM,     NONE,       falls_through<exec_aam>)                                       \
    OP(Aad,    AAD,     NONE,       falls_through<exec_aad>)                                       \
    /* logic */                                                                                    \
    OP(And,    AND,     NONE,       two_operand_form<Binary<logic_and, Store>>(insn))              \
    OP(Or,     OR,      NONE,       two_operand_form<Binary<logic_or, Store>>(insn))               \
    OP(Xor,    XOR,     NONE,       two_operand_form<Binary<logic_xor, Store>>(insn))              \
    OP(Test,   TEST,    NONE,       two_operand_form<Binary<logic_and, Discard>>(insn))            \
    OP(Not,    NOT,     NONE,       one_operand_form<Unary<bitwise_not>>(insn))                    \
    /* shift and rotate; the undocumented SAL (reg 6) is left unhandled at decode */               \
    OP(Shl,    SHL,     NONE,       shift_form<Shl>(insn))                                         \
    OP(Shr,    SHR,     NONE,       shift_form<Shr>(insn))                                         \
    OP(Sar,    SAR,     NONE,       shift_form<Sar>(insn))                                         \
    OP(Rol,    ROL,     NONE,       shift_form<Rol>(insn))                                         \
    OP(Ror,    ROR,     NONE,       shift_form<Ror>(insn))                                         \
    OP(Rcl,    RCL,     NONE,       shift_form<Rcl>(insn))                                         \
    OP(Rcr,    RCR,     NONE,       shift_form<Rcr>(insn))                                         \
    /* flags */                                                                                    \
    OP(Clc,    CLC,     NONE,       on_cpu<exec_clc>)                                              \
    OP(Stc,    STC,     NONE,       on_cpu<exec_stc>)                                              \
    OP(Cmc,    CMC,     NONE,       on_cpu<exec_cmc>)                                              \
    OP(Cld,    CLD,     NONE,       on_cpu<exec_cld>)                                              \
    OP(Std,    STD,     NONE,       on_cpu<exec_std>)                                              \
    OP(Cli,    CLI,     IF_OR_HALT, on_cpu<exec_cli>)                                              \
    OP(Sti,    STI,     IF_OR_HALT, on_cpu<exec_sti>)                                              \
    /* no operation */                                                                             \
    OP(Nop,    NOP,     NONE,       on_cpu<exec_nothing>)                                          \
    OP(Wait,   FWAIT,   NONE,       on_cpu<exec_nothing>)                                          \
    /* jumps and loops */                                                                          \
    OP(Jmp,    JMP,     BRANCH,     branch_form<exec_jmp_near, exec_jmp>(insn))                    \
    OP(Jo,     JO,      BRANCH,     exec_jcc<overflow, IfTrue>)                                    \
    OP(Jno,    JNO,     BRANCH,     exec_jcc<overflow, IfFalse>)                                   \
    OP(Jb,     JB,      BRANCH,     exec_jcc<below, IfTrue>)                                       \
    OP(Jae,    JNB,     BRANCH,     exec_jcc<below, IfFalse>)                                      \
    OP(Je,     JZ,      BRANCH,     exec_jcc<equal, IfTrue>)                                       \
    OP(Jne,    JNZ,     BRANCH,     exec_jcc<equal, IfFalse>)                                      \
    OP(Jbe,    JBE,     BRANCH,     exec_jcc<below_or_equal, IfTrue>)                              \
    OP(Ja,     JNBE,    BRANCH,     exec_jcc<below_or_equal, IfFalse>)                             \
    OP(Js,     JS,      BRANCH,     exec_jcc<sign, IfTrue>)                                        \
    OP(Jns,    JNS,     BRANCH,     exec_jcc<sign, IfFalse>)                                       \
    OP(Jp,     JP,      BRANCH,     exec_jcc<parity, IfTrue>)                                      \
    OP(Jnp,    JNP,     BRANCH,     exec_jcc<parity, IfFalse>)                                     \
    OP(Jl,     JL,      BRANCH,     exec_jcc<less, IfTrue>)                                        \
    OP(Jge,    JNL,     BRANCH,     exec_jcc<less, IfFalse>)                                       \
    OP(Jle,    JLE,     BRANCH,     exec_jcc<less_or_equal, IfTrue>)                               \
    OP(Jg,     JNLE,    BRANCH,     exec_jcc<less_or_equal, IfFalse>)                              \
    OP(Jcxz,   JCXZ,    BRANCH,     exec_jcc<cx_zero, IfTrue>)                                     \
    OP(Loop,   LOOP,    BRANCH,     exec_loop<Plain>)                                              \
    OP(Loope,  LOOPE,   BRANCH,     exec_loop<WhileEqual>)                                         \
    OP(Loopne, LOOPNE,  BRANCH,     exec_loop<WhileNotEqual>)                                      \
    /* calls and returns */                                                                        \
    OP(Call,   CALL,    BRANCH,     branch_form<exec_call_near, exec_call>(insn))                  \
    OP(Ret,    RET,     BRANCH,     exec_ret)                                                      \
    OP(Retf,   INVALID, BRANCH,     exec_retf)                                                     \
    OP(Iret,   IRET,    IF_OR_HALT, exec_iret)                                                     \
    OP(Int,    INT,     IF_OR_HALT, exec_int)                                                      \
    /* stack */                                                                                    \
    OP(Push,   PUSH,    NONE,       word_operand_form<Push>(insn))                                 \
    OP(Pop,    POP,     NONE,       word_operand_form<Pop>(insn))                                  \
    OP(Pushf,  PUSHF,   NONE,       falls_through<exec_pushf>)                                     \
    OP(Popf,   POPF,    IF_OR_HALT, falls_through<exec_popf>)                                      \
    /* strings */                                                                                  \
    OP(Movsb,  MOVSB,   NONE,       falls_through<exec_store_string<Byte, Memory>>)                \
    OP(Movsw,  MOVSW,   NONE,       falls_through<exec_store_string<Word, Memory>>)                \
    OP(Stosb,  STOSB,   NONE,       falls_through<exec_store_string<Byte, Accumulator>>)           \
    OP(Stosw,  STOSW,   NONE,       falls_through<exec_store_string<Word, Accumulator>>)           \
    OP(Lodsb,  LODSB,   NONE,       falls_through<exec_lods<Byte>>)                                \
    OP(Lodsw,  LODSW,   NONE,       falls_through<exec_lods<Word>>)                                \
    OP(Scasb,  SCASB,   NONE,       falls_through<exec_compare_string<Byte, Accumulator>>)         \
    OP(Scasw,  SCASW,   NONE,       falls_through<exec_compare_string<Word, Accumulator>>)         \
    OP(Cmpsb,  CMPSB,   NONE,       falls_through<exec_compare_string<Byte, Memory>>)              \
    /* ports */                                                                                    \
    OP(In,     IN,      NONE,       falls_through<exec_in>)                                        \
    OP(Out,    OUT,     NONE,       falls_through<exec_out>)
// clang-format on
