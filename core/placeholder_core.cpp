// Placeholder so the core library exists before the driver lands; remove it then.
namespace tavik_placeholder_core {}
