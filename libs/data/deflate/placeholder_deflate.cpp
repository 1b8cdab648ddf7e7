// Placeholder so the library target exists before its first source lands; remove it then.
namespace tavik_placeholder_deflate {}
