#pragma once
// How the window is drawn. Without a graphics processor (a small station box, a virtual
// machine, a remote X display) OpenGL is rasterized on the processor and Qt Quick draws the
// whole window for every step of a spinner; its software renderer repaints only what changed,
// which keeps a station with every row resting almost idle.
#include <QString>

namespace kelvo {

// True for the OpenGL renderers that rasterize on the processor (Mesa's llvmpipe, softpipe,
// swrast; Windows' GDI Generic).
bool is_software_opengl(const QString& renderer);

// Chooses Qt Quick's software renderer when OpenGL is only software; a renderer chosen in
// the environment (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stands. Call after the application
// object exists and before the first window.
void choose_renderer();

}  // namespace kelvo
