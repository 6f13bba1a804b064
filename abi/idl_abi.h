// Declarations of the host interpreter's C export API for 64-bit Linux (LP64), written for this
// project from the documented types, layouts and functions. The module includes this header to
// call its host; the embedded host includes it to implement the same API.
#ifndef KALDERS_IDL_ABI_H
#define KALDERS_IDL_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar types ---------------------------------------------------------------------------- */

typedef unsigned char UCHAR;
typedef short IDL_INT;
typedef unsigned short IDL_UINT;
typedef int IDL_LONG;
typedef unsigned int IDL_ULONG;
typedef long long IDL_LONG64;
typedef unsigned long long IDL_ULONG64;
typedef long long IDL_MEMINT;  /* memory sizes, counts, dimensions */
typedef long long IDL_FILEINT; /* file offsets */
typedef int IDL_STRING_SLEN_T;
typedef IDL_ULONG IDL_HVID; /* heap id of a pointer or object reference */

/* Type codes. */
enum {
  IDL_TYP_UNDEF = 0,
  IDL_TYP_BYTE = 1,
  IDL_TYP_INT = 2,
  IDL_TYP_LONG = 3,
  IDL_TYP_FLOAT = 4,
  IDL_TYP_DOUBLE = 5,
  IDL_TYP_COMPLEX = 6,
  IDL_TYP_STRING = 7,
  IDL_TYP_STRUCT = 8,
  IDL_TYP_DCOMPLEX = 9,
  IDL_TYP_PTR = 10,
  IDL_TYP_OBJREF = 11,
  IDL_TYP_UINT = 12,
  IDL_TYP_ULONG = 13,
  IDL_TYP_LONG64 = 14,
  IDL_TYP_ULONG64 = 15,
  IDL_NUM_TYPES = 16
};

#define IDL_MAX_ARRAY_DIM 8

/* Variable flags. A variable is "named" when neither CONST nor TEMP is set. */
enum {
  IDL_V_CONST = 1,
  IDL_V_TEMP = 2,
  IDL_V_ARR = 4,
  IDL_V_FILE = 8,
  IDL_V_DYNAMIC = 16,
  IDL_V_STRUCT = 32,
  IDL_V_NULL = 64,
  IDL_V_BOOLEAN = 128
};

/* Message actions. */
enum {
  IDL_MSG_RET = 0,
  IDL_MSG_EXIT = 1,
  IDL_MSG_LONGJMP = 2,
  IDL_MSG_IO_LONGJMP = 3,
  IDL_MSG_INFO = 4,
  IDL_MSG_SUPPRESS = 7
};

/* Host message codes. */
enum { IDL_M_GENERIC = -1, IDL_M_NAMED_GENERIC = -2 };

/* Array initialisation. */
enum { IDL_ARR_INI_ZERO = 0, IDL_ARR_INI_NOP = 1, IDL_ARR_INI_INDEX = 2, IDL_ARR_INI_TEST = 3 };

/* Routine flags. */
enum { IDL_SYSFUN_DEF_F_OBSOLETE = 1, IDL_SYSFUN_DEF_F_KEYWORDS = 2 };

/* Keyword flags and cleanup codes. */
enum {
  IDL_KW_ARRAY = 0x1000,
  IDL_KW_OUT = 0x2000,
  IDL_KW_VIN = 0x3000, /* input variable, unconverted (array and output bits together) */
  IDL_KW_ZERO = 0x4000,
  IDL_KW_VALUE = 0x8000,
  IDL_KW_VALUE_MASK = 0x0fff
};
enum { IDL_KW_MARK = 1, IDL_KW_CLEAN = 2 };

/* ---- Layouts --------------------------------------------------------------------------------- */

typedef struct {
  IDL_STRING_SLEN_T slen; /* length without the terminator */
  short stype;            /* 0: the host owns the text */
  char *s;                /* NULL for the empty string, else NUL-terminated */
} IDL_STRING;

typedef void (*IDL_ARRAY_FREE_CB)(UCHAR *data);

typedef struct {
  IDL_MEMINT elt_len;                /* bytes per element */
  IDL_MEMINT arr_len;                /* bytes in all */
  IDL_MEMINT n_elts;                 /* element count */
  UCHAR *data;                       /* the elements */
  UCHAR n_dim;                       /* dimension count, 1..8 */
  UCHAR flags;                       /* host-private */
  short file_unit;                   /* unused here */
  IDL_MEMINT dim[IDL_MAX_ARRAY_DIM]; /* sizes, first varies fastest */
  IDL_ARRAY_FREE_CB free_cb;         /* imported arrays: called once when destroyed */
  IDL_FILEINT offset;                /* unused here */
  IDL_MEMINT data_guard;             /* unused here */
} IDL_ARRAY;

typedef struct {
  float r, i;
} IDL_COMPLEX;
typedef struct {
  double r, i;
} IDL_DCOMPLEX;

typedef struct _idl_structure *IDL_StructDefPtr; /* opaque structure definition */

typedef struct {
  IDL_ARRAY *arr;        /* the structure's data as an array of records */
  IDL_StructDefPtr sdef; /* its definition */
} IDL_SREF;

typedef union {
  UCHAR c;
  IDL_INT i;
  IDL_UINT ui;
  IDL_LONG l;
  IDL_ULONG ul;
  IDL_LONG64 l64;
  IDL_ULONG64 ul64;
  float f;
  double d;
  IDL_COMPLEX cmp;
  IDL_DCOMPLEX dcmp;
  IDL_STRING str;
  IDL_ARRAY *arr;
  IDL_SREF s;
  IDL_HVID hvid;
  IDL_MEMINT memint;
  IDL_FILEINT fileint;
  long ptrint;
} IDL_ALLTYPES;

typedef struct {
  UCHAR type;
  UCHAR flags;
  UCHAR flags2;
  IDL_ALLTYPES value;
} IDL_VARIABLE;
typedef IDL_VARIABLE *IDL_VPTR;

/* Routine signatures. argk is passed only to routines registered with the keyword flag. */
typedef IDL_VPTR (*IDL_SYSRTN_FUN)(int argc, IDL_VPTR *argv, char *argk);
typedef void (*IDL_SYSRTN_PRO)(int argc, IDL_VPTR *argv, char *argk);
typedef void (*IDL_SYSRTN_GENERIC)(void);

/* Extended routine table entry. */
typedef struct {
  IDL_SYSRTN_GENERIC funct_addr;
  char *name; /* upper case */
  unsigned short arg_min;
  unsigned short arg_max;
  int flags;   /* IDL_SYSFUN_DEF_F_* */
  void *extra; /* NULL */
} IDL_SYSFUN_DEF2;

/* Classic routine table entry. */
typedef struct {
  IDL_SYSRTN_GENERIC funct_addr;
  char *name;
  UCHAR arg_min;
  UCHAR arg_max;
  UCHAR flags;
} IDL_SYSFUN_DEF;

typedef struct {
  char *name;
  char *format;
} IDL_MSG_DEF;
typedef void *IDL_MSG_BLOCK;

typedef struct {
  char *keyword; /* upper case; NULL ends the table; "" is the fast-scan marker */
  UCHAR type;    /* conversion type, 0 = none */
  unsigned short mask;
  unsigned short flags;
  int *specified; /* presence slot (address, or offset in the by-offset form) */
  char *value;    /* value slot (address, or offset in the by-offset form) */
} IDL_KW_PAR;

typedef struct {
  char *data;      /* where the converted elements go */
  IDL_MEMINT nmin; /* fewest elements accepted */
  IDL_MEMINT nmax; /* most elements accepted */
  IDL_MEMINT n;    /* count given (by offset: offset of a MEMINT count in the record) */
} IDL_KW_ARR_DESC;

typedef struct {
  char *name;       /* NULL ends the list */
  IDL_MEMINT *dims; /* NULL: scalar; else dims[0] = count, then sizes */
  void *type;       /* type code cast to a pointer, or a structure definition */
  UCHAR flags;
} IDL_STRUCT_TAG_DEF;

typedef void (*IDL_EXIT_HANDLER_FUNC)(void);

/* ---- Functions ------------------------------------------------------------------------------- */

IDL_MSG_BLOCK IDL_MessageDefineBlock(char *block_name, int n, IDL_MSG_DEF *defs);
void IDL_MessageFromBlock(IDL_MSG_BLOCK block, int code, int action, ...);
void IDL_Message(int code, int action, ...);
void IDL_MessageVE_NOTARRAY(IDL_VPTR var, int action);
void IDL_MessageVE_NOTSCALAR(IDL_VPTR var, int action);
void IDL_MessageVE_REQSTR(IDL_VPTR var, int action);
void IDL_MessageVE_NOEXPR(IDL_VPTR var, int action);
void IDL_MessageVE_NOFILE(IDL_VPTR var, int action);
void IDL_MessageVE_UNDEFVAR(IDL_VPTR var, int action);
void IDL_MessageVE_NOSTRING(IDL_VPTR var, int action);
void IDL_MessageVE_NOSTRUCT(IDL_VPTR var, int action);
void IDL_MessageVE_NOCONST(IDL_VPTR var, int action);
void IDL_VarEnsureSimple(IDL_VPTR v);

int IDL_SysRtnAdd(IDL_SYSFUN_DEF2 *defs, int is_function, int cnt);
int IDL_AddSystemRoutine(IDL_SYSFUN_DEF *defs, int is_function, int cnt);
void IDL_ExitRegister(IDL_EXIT_HANDLER_FUNC proc);
char *IDL_SysRtnGetCurrentName(void);
/* The address of the system routine of that upper-case name and kind (function when is_function
   is nonzero), or NULL when the host has none: a lookup that changes nothing. */
IDL_SYSRTN_GENERIC IDL_SysRtnGetRealPtr(int is_function, char *name);
int IDL_BailOut(int stop);

int IDL_KWGetParams(int argc, IDL_VPTR *argv, char *argk, IDL_KW_PAR *kw_list, IDL_VPTR *plain_args,
                    int mask);
void IDL_KWCleanup(int fcn);
int IDL_KWProcessByOffset(int argc, IDL_VPTR *argv, char *argk, IDL_KW_PAR *kw_list,
                          IDL_VPTR *plain_args, int mask, void *base);
void IDL_KWFree(void);

IDL_LONG IDL_LongScalar(IDL_VPTR p);
IDL_ULONG IDL_ULongScalar(IDL_VPTR p);
double IDL_DoubleScalar(IDL_VPTR p);
IDL_MEMINT IDL_MEMINTScalar(IDL_VPTR p);

IDL_VPTR IDL_CvtByte(int argc, IDL_VPTR *argv);
IDL_VPTR IDL_CvtFix(int argc, IDL_VPTR *argv);
IDL_VPTR IDL_CvtUInt(int argc, IDL_VPTR *argv);
IDL_VPTR IDL_CvtLng(int argc, IDL_VPTR *argv);
IDL_VPTR IDL_CvtFlt(int argc, IDL_VPTR *argv);
IDL_VPTR IDL_CvtDbl(int argc, IDL_VPTR *argv);

void IDL_VarGetData(IDL_VPTR v, IDL_MEMINT *n, char **pd, int ensure_simple);
IDL_MEMINT IDL_TypeSizeFunc(int type);
char *IDL_TypeNameFunc(int type);

IDL_VPTR IDL_Gettmp(void);
IDL_VPTR IDL_GettmpInt(IDL_INT value);
IDL_VPTR IDL_GettmpUInt(IDL_UINT value);
IDL_VPTR IDL_GettmpLong(IDL_LONG value);
IDL_VPTR IDL_GettmpULong(IDL_ULONG value);
IDL_VPTR IDL_GettmpMEMINT(IDL_MEMINT value);
IDL_VPTR IDL_StrToSTRING(const char *s);
char *IDL_MakeTempVector(int type, IDL_MEMINT dim, int init, IDL_VPTR *var);
char *IDL_MakeTempArray(int type, int n_dim, IDL_MEMINT dim[], int init, IDL_VPTR *var);
void IDL_VarCopy(IDL_VPTR src, IDL_VPTR dst);
void IDL_Deltmp(IDL_VPTR p);
void IDL_StoreScalarZero(IDL_VPTR dest, int type);

void IDL_StrEnsureLength(IDL_STRING *s, int n);
void IDL_StrStore(IDL_STRING *s, const char *fs);

void *IDL_MemAlloc(IDL_MEMINT n, const char *err_str, int action);
void IDL_MemFree(void *m, const char *err_str, int action);
void *IDL_MemAllocPerm(IDL_MEMINT n, const char *err_str, int action);
char *IDL_GetScratch(IDL_VPTR *p, IDL_MEMINT n_elts, IDL_MEMINT elt_size);

IDL_VPTR IDL_ImportArray(int n_dim, IDL_MEMINT dim[], int type, UCHAR *data,
                         IDL_ARRAY_FREE_CB free_cb, IDL_StructDefPtr s);
IDL_StructDefPtr IDL_MakeStruct(char *name, IDL_STRUCT_TAG_DEF *tags);
char *IDL_MakeTempStruct(IDL_StructDefPtr sdef, int n_dim, IDL_MEMINT *dim, IDL_VPTR *var,
                         int zero);
IDL_MEMINT IDL_StructTagInfoByName(IDL_StructDefPtr sdef, char *name, int msg_action,
                                   IDL_VPTR *var);

/* Exports only some hosts have. The module declares them weak (see host_gdl.cpp) and checks for
   NULL before calling, so that it still loads into a host without them. */
char *IDL_ProgramNameFunc(void); /* the host program's name, for example "gdl" */
char *IDL_VarName(IDL_VPTR v);   /* a named argument's name, or a "<...>" description */
int IDL_ExecuteStr(char *cmd);   /* runs one statement of the language; 0 when it succeeded */

/* The module's entry, called once by the host after loading. */
int IDL_Load(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(IDL_STRING) == 16, "string descriptor layout");
static_assert(sizeof(IDL_ARRAY) == 128, "array descriptor layout");
static_assert(offsetof(IDL_ARRAY, free_cb) == 104, "array descriptor layout");
static_assert(sizeof(IDL_ALLTYPES) == 16, "value layout");
static_assert(sizeof(IDL_VARIABLE) == 24, "variable layout");
static_assert(offsetof(IDL_VARIABLE, value) == 8, "variable layout");
static_assert(sizeof(IDL_SYSFUN_DEF2) == 32, "extended routine entry layout");
static_assert(sizeof(IDL_SYSFUN_DEF) == 24, "classic routine entry layout");
static_assert(sizeof(IDL_KW_PAR) == 32, "keyword entry layout");
static_assert(offsetof(IDL_KW_PAR, flags) == 12, "keyword entry layout");
static_assert(sizeof(IDL_KW_ARR_DESC) == 32, "keyword array descriptor layout");
static_assert(sizeof(IDL_STRUCT_TAG_DEF) == 32, "structure tag layout");
#endif

#endif
