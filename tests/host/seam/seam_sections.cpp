// The image's section bounds for binaries that link the start-up memory
// summary without printing it (the fuzz targets reach it through the file
// system objects). Tests with a page fixture define their own.
struct kernel_sections;

__attribute__((weak)) void arch_kernel_sections(kernel_sections *) {}
