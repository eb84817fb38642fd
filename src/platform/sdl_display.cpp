#include "platform/sdl_display.h"

#include "bus/picture.h"
#include "common/log.h"
#include "display/frame_pacer.h"
#include "display/picture_scaler.h"
#include "display/shown_picture.h"

#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {
// Used when SDL cannot tell the desktop's size.
constexpr WindowSize FALLBACK_DESKTOP{1280, 960};

Key key_from_sdl(SDL_Keycode code) {
    if (code >= SDLK_a && code <= SDLK_z) {
        return static_cast<Key>(static_cast<int>(Key::A) + (code - SDLK_a));
    }
    if (code >= SDLK_0 && code <= SDLK_9) {
        return static_cast<Key>(static_cast<int>(Key::Num0) + (code - SDLK_0));
    }
    if (code >= SDLK_F1 && code <= SDLK_F12) {
        return static_cast<Key>(static_cast<int>(Key::F1) + (code - SDLK_F1));
    }
    switch (code) {
    case SDLK_UP: return Key::Up;
    case SDLK_DOWN: return Key::Down;
    case SDLK_LEFT: return Key::Left;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_TAB: return Key::Tab;
    case SDLK_RETURN: return Key::Enter;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_SPACE: return Key::Space;
    case SDLK_LSHIFT: return Key::LeftShift;
    case SDLK_RSHIFT: return Key::RightShift;
    case SDLK_LCTRL: return Key::LeftCtrl;
    case SDLK_RCTRL: return Key::RightCtrl;
    case SDLK_LALT: return Key::LeftAlt;
    case SDLK_RALT: return Key::RightAlt;
    case SDLK_KP_2: return Key::Keypad2;
    case SDLK_KP_4: return Key::Keypad4;
    case SDLK_KP_5: return Key::Keypad5;
    case SDLK_KP_6: return Key::Keypad6;
    case SDLK_KP_8: return Key::Keypad8;
    case SDLK_PAUSE: return Key::Pause;
    default: return Key::Unknown;
    }
}

std::optional<PadControl> pad_button(uint8_t button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return PadControl::A;
    case SDL_CONTROLLER_BUTTON_B: return PadControl::B;
    case SDL_CONTROLLER_BUTTON_X: return PadControl::X;
    case SDL_CONTROLLER_BUTTON_Y: return PadControl::Y;
    case SDL_CONTROLLER_BUTTON_BACK: return PadControl::Back;
    case SDL_CONTROLLER_BUTTON_START: return PadControl::Start;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return PadControl::LeftShoulder;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return PadControl::RightShoulder;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return PadControl::DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return PadControl::DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return PadControl::DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return PadControl::DpadRight;
    default: return std::nullopt;
    }
}

std::optional<PadControl> pad_axis(uint8_t axis) {
    switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX: return PadControl::LeftStickX;
    case SDL_CONTROLLER_AXIS_LEFTY: return PadControl::LeftStickY;
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT: return PadControl::LeftTrigger;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: return PadControl::RightTrigger;
    default: return std::nullopt;
    }
}

// Undoes what opening the window did, in reverse, from wherever it got to: a null handle was
// never made. Only video and pads: the audio output belongs to the machine and is stopped with it.
void close_sdl_window(SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture) {
    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
    }
    if (renderer != nullptr) {
        SDL_DestroyRenderer(renderer);
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

class SdlDisplay final : public Display {
  public:
    // Without a renderer the program draws the window's pixels itself.
    SdlDisplay(SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture,
               const SdlDisplayOptions& options)
        : window_(window), renderer_(renderer), texture_(texture), shape_(options.shape) {}
    ~SdlDisplay() override {
        for (auto& [id, pad] : pads_) {
            SDL_GameControllerClose(pad);
        }
        if (prescaled_ != nullptr) {
            SDL_DestroyTexture(prescaled_);
        }
        close_sdl_window(window_, renderer_, texture_);
    }

    void set_picture_shape(PictureShape shape) override {
        if (shape != shape_) {
            shown_.invalidate();
        }
        shape_ = shape;
    }

    bool is_open() override {
        pump_events();
        return open_;
    }

    std::optional<std::string> present(const uint32_t* pixels) override {
        // The same picture in an unchanged window stays on screen without drawing it again.
        if (shown_.needs_drawing(pixels)) {
            if (!(renderer_ == nullptr ? draw_on_cpu(pixels) : draw_on_gpu(pixels))) {
                shown_.invalidate();
                return std::string(SDL_GetError());
            }
        }
        std::this_thread::sleep_until(pacer_.wait_until(std::chrono::steady_clock::now()));
        pump_events();
        return std::nullopt;
    }

    KeyEvents take_key_events() override {
        pump_events();
        KeyEvents events = std::move(events_);
        events_ = KeyEvents{};
        return events;
    }

    std::vector<PadEvent> take_pad_events() override {
        pump_events();
        return std::exchange(pad_events_, {});
    }

    std::optional<bool> take_focus_change() override {
        pump_events();
        return std::exchange(focus_change_, std::nullopt);
    }

  private:
    bool draw_on_gpu(const uint32_t* pixels) {
        if (SDL_UpdateTexture(texture_, nullptr, pixels, SCREEN_WIDTH * 4) != 0 || !draw()) {
            return false;
        }
        SDL_RenderPresent(renderer_);
        return true;
    }

    // The window's own pixels, written in place when they are laid out as the picture's, and
    // handed to the window system as they are: no texture, no second copy of the window.
    bool draw_on_cpu(const uint32_t* pixels) {
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (surface == nullptr) {
            return false;
        }
        const WindowSize size{surface->w, surface->h};
        if (surface->format->format == SDL_PIXELFORMAT_RGB888) {
            if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
                return false;
            }
            // The black beside the picture stays in pixels only this program writes, until SDL
            // gives the window new ones.
            const Borders borders =
                surface == drawn_surface_ && surface->pixels == drawn_pixels_ && !window_changed_
                    ? Borders::Kept
                    : Borders::Draw;
            drawn_surface_ = surface;
            drawn_pixels_ = surface->pixels;
            window_changed_ = false;
            scaler_.draw(pixels, size, shape_, static_cast<uint32_t*>(surface->pixels),
                         static_cast<size_t>(surface->pitch) / sizeof(uint32_t), borders);
            if (SDL_MUSTLOCK(surface)) {
                SDL_UnlockSurface(surface);
            }
        } else {
            // Another layout (16-bit colour, alpha, BGR): drawn aside, then converted.
            const size_t count = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
            converted_.resize(count);
            scaler_.draw(pixels, size, shape_, converted_.data(), static_cast<size_t>(size.width));
            if (SDL_ConvertPixels(size.width, size.height, SDL_PIXELFORMAT_RGB888,
                                  converted_.data(), size.width * 4, surface->format->format,
                                  surface->pixels, surface->pitch) != 0) {
                return false;
            }
        }
        return SDL_UpdateWindowSurface(window_) == 0;
    }

    // The picture into the window as the layout says: square pixels straight from the 320x200
    // texture, 4:3 through a whole-number nearest-neighbour prescale and a linear stretch.
    bool draw() {
        int width = 0, height = 0;
        if (SDL_GetRendererOutputSize(renderer_, &width, &height) != 0 ||
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255) != 0 ||
            SDL_RenderClear(renderer_) != 0) {
            return false;
        }
        const PictureLayout layout = layout_picture(WindowSize{width, height}, shape_);
        const SDL_Rect dest{layout.destination.x, layout.destination.y, layout.destination.width,
                            layout.destination.height};
        SDL_Texture* source = texture_;
        if (shape_ == PictureShape::Tv4x3) {
            source = prescaled(layout.prescale);
            if (source == nullptr) {
                return false;
            }
        }
        return SDL_RenderCopy(renderer_, source, nullptr, &dest) == 0;
    }

    // The picture enlarged by `factor` without filtering, kept in a target texture that is
    // remade only when the factor changes; linear filtering then applies to its seams alone.
    SDL_Texture* prescaled(int factor) {
        if (prescaled_ == nullptr || prescale_ != factor) {
            if (prescaled_ != nullptr) {
                SDL_DestroyTexture(prescaled_);
            }
            prescaled_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET,
                                  SCREEN_WIDTH * factor, SCREEN_HEIGHT * factor);
            prescale_ = factor;
            if (prescaled_ == nullptr || SDL_SetTextureScaleMode(prescaled_, SDL_ScaleModeLinear)) {
                return nullptr;
            }
        }
        if (SDL_SetRenderTarget(renderer_, prescaled_) != 0) {
            return nullptr;
        }
        const int copied = SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
        if (SDL_SetRenderTarget(renderer_, nullptr) != 0 || copied != 0) {
            return nullptr;
        }
        return prescaled_;
    }

    void pump_events() {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_QUIT: open_ = false; break;
            case SDL_KEYDOWN: on_key_down(event.key); break;
            case SDL_KEYUP: on_key_up(event.key); break;
            case SDL_WINDOWEVENT: on_window_event(event.window); break;
            // The renderer lost its textures' contents: the next present draws afresh.
            case SDL_RENDER_TARGETS_RESET:
            case SDL_RENDER_DEVICE_RESET: shown_.invalidate(); break;
            case SDL_CONTROLLERDEVICEADDED: open_pad(event.cdevice.which); break;
            default: on_pad_event(event); break;
            }
        }
    }

    void on_window_event(const SDL_WindowEvent& window) {
        switch (window.event) {
        // A window that was uncovered, shown again or given another size needs its picture
        // drawn again, even when the picture itself has not changed.
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            shown_.invalidate();
            window_changed_ = true;
            break;
        default: break;
        }
        if (window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            focus_change_ = false;
        } else if (window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
            focus_change_ = true;
        }
    }

    // A pad plugged in while running works at once; SDL also reports those present at start.
    void open_pad(int device_index) {
        SDL_GameController* pad = SDL_GameControllerOpen(device_index);
        if (pad == nullptr) {
            return;
        }
        const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
        if (pads_.count(id) != 0) {
            SDL_GameControllerClose(pad);  // SDL counts references; one is enough
            return;
        }
        pads_[id] = pad;
        log_line(Stream::Out, Reach::AtOnce, "[PAD] Connected: %s\n", SDL_GameControllerName(pad));
    }

    void on_pad_event(const SDL_Event& event) {
        const auto pad = pad_event_from_sdl(event);
        if (!pad) {
            return;
        }
        pad_events_.push_back(*pad);
        if (pad->kind == PadEvent::Kind::Removed) {
            const auto found = pads_.find(pad->pad);
            if (found != pads_.end()) {
                SDL_GameControllerClose(found->second);
                pads_.erase(found);
            }
        }
    }

    void on_key_down(const SDL_KeyboardEvent& key) {
        const SDL_Keycode code = key.keysym.sym;
        if (key.repeat != 0 || held_.count(code) != 0) {
            return;
        }
        held_.insert(code);
        if (code == SDLK_RETURN && (key.keysym.mod & KMOD_ALT) != 0) {
            swallowed_.insert(code);
            toggle_fullscreen();
            return;
        }
        const Key mapped = key_from_sdl(code);
        if (mapped != Key::Unknown) {
            events_.pressed.push_back(mapped);
        }
    }

    void on_key_up(const SDL_KeyboardEvent& key) {
        const SDL_Keycode code = key.keysym.sym;
        held_.erase(code);
        // The release of a host-only key is no more the game's business than its press.
        if (swallowed_.erase(code) != 0) {
            return;
        }
        const Key mapped = key_from_sdl(code);
        if (mapped != Key::Unknown) {
            events_.released.push_back(mapped);
        }
    }

    // Borderless desktop fullscreen; the layout keeps the picture's shape, centred, in whatever
    // size the window takes.
    void toggle_fullscreen() {
        const bool fullscreen = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                SDL_WINDOW_FULLSCREEN_DESKTOP;
        SDL_SetWindowFullscreen(window_, fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        shown_.invalidate();
        window_changed_ = true;
    }

    SDL_Window* window_;
    SDL_Renderer* renderer_;
    SDL_Texture* texture_;
    SDL_Texture* prescaled_ = nullptr;
    int prescale_ = 0;
    PictureShape shape_;
    std::map<SDL_JoystickID, SDL_GameController*> pads_;
    bool open_ = true;
    FramePacer pacer_;
    KeyEvents events_;
    std::vector<PadEvent> pad_events_;
    std::optional<bool> focus_change_;
    std::set<SDL_Keycode> held_;
    std::set<SDL_Keycode> swallowed_;
    ShownPicture shown_;                          // the picture last drawn
    PictureScaler scaler_;                        // the processor's way, without a renderer
    const SDL_Surface* drawn_surface_ = nullptr;  // where the last picture went, that way
    const void* drawn_pixels_ = nullptr;
    bool window_changed_ = true;
    std::vector<uint32_t> converted_;  // the window's pixels before conversion, when needed
};

std::string sdl_error(const char* what) {
    return std::string(what) + ": " + SDL_GetError();
}

// OpenGL's name for what draws, "llvmpipe (LLVM 15.0.6, 256 bits)" on Mesa without a graphics
// card; empty when the renderer is not OpenGL's. Asked through SDL, so the program links no GL.
std::string gl_renderer_name(const SDL_RendererInfo& info) {
    if (info.name == nullptr || std::string_view(info.name).rfind("opengl", 0) != 0) {
        return "";
    }
    constexpr unsigned GL_RENDERER_NAME = 0x1F01;  // GL_RENDERER
    using GetString = const unsigned char* (*)(unsigned);
    const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = get_string == nullptr ? nullptr : get_string(GL_RENDERER_NAME);
    return name == nullptr ? "" : reinterpret_cast<const char*>(name);
}

// Whether the program draws the window's pixels itself, said in the start-up lines either way.
bool choose_cpu_path(SDL_Renderer* renderer, PicturePath asked) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0) {
        info.name = "unknown";
        info.flags = SDL_RENDERER_ACCELERATED;
    }
    const bool accelerated = (info.flags & SDL_RENDERER_ACCELERATED) != 0;
    const std::string gl_name = gl_renderer_name(info);
    const PicturePath path = chosen_picture_path(asked, accelerated, gl_name);
    const std::string renderer_text = std::string(info.name == nullptr ? "unknown" : info.name) +
                                      (gl_name.empty() ? "" : " on " + gl_name);
    const char* why = asked != PicturePath::Auto ? "as asked"
                      : path == PicturePath::Cpu ? "no graphics card behind it"
                                                 : "a graphics card behind it";
    log_line(Stream::Out, Reach::AtOnce, "[WINDOW] Picture path: %s (renderer %s; %s)\n",
             std::string(picture_path_name(path)).c_str(), renderer_text.c_str(), why);
    return path == PicturePath::Cpu;
}
}  // namespace

std::optional<PadEvent> pad_event_from_sdl(const SDL_Event& event) {
    switch (event.type) {
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const auto control = pad_button(event.cbutton.button);
        if (!control) {
            return std::nullopt;
        }
        return PadEvent{PadEvent::Kind::Button, event.cbutton.which, *control,
                        event.type == SDL_CONTROLLERBUTTONDOWN ? 1 : 0};
    }
    case SDL_CONTROLLERAXISMOTION: {
        const auto control = pad_axis(event.caxis.axis);
        if (!control) {
            return std::nullopt;
        }
        return PadEvent{PadEvent::Kind::Axis, event.caxis.which, *control, event.caxis.value};
    }
    case SDL_CONTROLLERDEVICEREMOVED:
        return PadEvent{PadEvent::Kind::Removed, event.cdevice.which, PadControl::A, 0};
    default: return std::nullopt;
    }
}

std::variant<std::unique_ptr<Display>, std::string>
open_sdl_display(const char* title, const SdlDisplayOptions& options) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return sdl_error("SDL video initialisation failed");
    }
    // Without a display SDL falls back to a driver that draws nowhere, and the program would run
    // unseen until killed. Only a user who asked for such a driver by name gets one.
    if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
        const char* driver = SDL_GetCurrentVideoDriver();
        const std::string name = driver == nullptr ? "" : driver;
        if (name == "offscreen" || name == "dummy") {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            return "no display found (SDL could only offer its \"" + name + "\" video driver)";
        }
    }
    // Pads are a bonus: a host without them still gets its window.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        log_line(Stream::Out, Reach::Buffered, "[PAD] Game controllers unavailable: %s\n",
                 SDL_GetError());
    }
    // The 320x200 texture is always sampled nearest-neighbour; only the prescaled 4:3 copy is
    // filtered.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    SDL_Rect bounds{0, 0, FALLBACK_DESKTOP.width, FALLBACK_DESKTOP.height};
    const bool desktop_known =
        SDL_GetDisplayUsableBounds(0, &bounds) == 0 && bounds.w > 0 && bounds.h > 0;
    if (!desktop_known) {
        bounds = SDL_Rect{0, 0, FALLBACK_DESKTOP.width, FALLBACK_DESKTOP.height};
    }
    const WindowSize desktop{bounds.w, bounds.h};
    std::optional<int> scale = options.window_scale;
    // A window larger than the desktop opens partly off screen, its title bar out of reach. A
    // desktop SDL cannot measure leaves the asked scale alone.
    if (scale && desktop_known) {
        const int fitting = fitting_window_scale(desktop, options.shape, *scale);
        if (fitting < *scale) {
            const WindowSize asked = opening_window_size(desktop, options.shape, scale);
            const WindowSize opened = opening_window_size(desktop, options.shape, fitting);
            log_line(Stream::Out, Reach::AtOnce,
                     "[WINDOW] Scale %d (%dx%d) does not fit the usable desktop area (%dx%d): "
                     "opening at scale %d (%dx%d)\n",
                     *scale, asked.width, asked.height, desktop.width, desktop.height, fitting,
                     opened.width, opened.height);
            scale = fitting;
        }
    }
    const WindowSize size = opening_window_size(desktop, options.shape, scale);
    const Uint32 flags =
        SDL_WINDOW_RESIZABLE | (options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          size.width, size.height, flags);
    if (window == nullptr) {
        std::string text = sdl_error("window");
        close_sdl_window(nullptr, nullptr, nullptr);
        return text;
    }
    // No vsync: the pacer decides when a frame is due, and a 75 Hz or 144 Hz monitor must not
    // speed up the game. Target textures carry the 4:3 prescale.
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_TARGETTEXTURE);
    if (renderer == nullptr) {
        std::string text = sdl_error("renderer");
        close_sdl_window(window, nullptr, nullptr);
        return text;
    }
    SDL_Texture* texture = SDL_CreateTexture(
        renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, SCREEN_WIDTH, SCREEN_HEIGHT);
    if (texture == nullptr || SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest) != 0) {
        std::string text = sdl_error("renderer setup");
        close_sdl_window(window, renderer, texture);
        return text;
    }
    if (choose_cpu_path(renderer, options.picture_path)) {
        SDL_DestroyTexture(texture);
        SDL_DestroyRenderer(renderer);
        texture = nullptr;
        renderer = nullptr;
        // Otherwise SDL may back the window's pixels with an OpenGL texture of its own, the very
        // cost the processor's way avoids.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_GetWindowSurface(window) == nullptr) {
            std::string text = sdl_error("window surface");
            close_sdl_window(window, nullptr, nullptr);
            return text;
        }
    }
    return std::unique_ptr<Display>(
        std::make_unique<SdlDisplay>(window, renderer, texture, options));
}
