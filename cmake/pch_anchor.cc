// The one source of the targets that own the shared precompiled headers.
namespace truvel_pch {
int anchor = 0;
}
