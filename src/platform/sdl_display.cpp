#include "platform/sdl_display.h"

#include "bus/picture.h"
#include "display/frame_pacer.h"
#include "display/png_writer.h"

#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {
constexpr int OPEN_SCALE = 3;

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
    default: return Key::Unknown;
    }
}

class SdlDisplay final : public Display {
  public:
    SdlDisplay(SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture,
               std::filesystem::path captures_folder)
        : window_(window), renderer_(renderer), texture_(texture),
          captures_folder_(std::move(captures_folder)), last_picture_(SCREEN_PIXELS, 0) {}
    ~SdlDisplay() override {
        SDL_DestroyTexture(texture_);
        SDL_DestroyRenderer(renderer_);
        SDL_DestroyWindow(window_);
        // Only video: the audio output belongs to the machine and is stopped with it.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool is_open() override {
        pump_events();
        return open_;
    }

    std::optional<std::string> present(const uint32_t* pixels) override {
        std::copy(pixels, pixels + SCREEN_PIXELS, last_picture_.begin());
        if (SDL_UpdateTexture(texture_, nullptr, pixels, SCREEN_WIDTH * 4) != 0 ||
            SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255) != 0 ||
            SDL_RenderClear(renderer_) != 0 ||
            SDL_RenderCopy(renderer_, texture_, nullptr, nullptr) != 0) {
            return std::string(SDL_GetError());
        }
        SDL_RenderPresent(renderer_);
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

  private:
    void pump_events() {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_QUIT: open_ = false; break;
            case SDL_KEYDOWN: on_key_down(event.key); break;
            case SDL_KEYUP: on_key_up(event.key); break;
            default: break;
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
        if (code == SDLK_F12) {
            swallowed_.insert(code);
            save_capture();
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

    // Borderless desktop fullscreen; the renderer's integer logical scaling keeps the picture
    // whole-number scaled and centred in whatever size the window takes.
    void toggle_fullscreen() {
        const bool fullscreen = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                SDL_WINDOW_FULLSCREEN_DESKTOP;
        SDL_SetWindowFullscreen(window_, fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    }

    void save_capture() {
        const std::filesystem::path& folder = captures_folder_;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::filesystem::path path;
        for (int n = 1; n < 100000; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "capture_%04d.png", n);
            path = folder / name;
            if (!std::filesystem::exists(path, error)) {
                break;
            }
        }
        if (write_picture_png(path, last_picture_.data())) {
            std::printf("[CAPTURE] Saved the picture (320x200) to %s\n", path.c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "[CAPTURE ERROR] Could not write %s\n", path.c_str());
        }
    }

    SDL_Window* window_;
    SDL_Renderer* renderer_;
    SDL_Texture* texture_;
    std::filesystem::path captures_folder_;
    bool open_ = true;
    FramePacer pacer_;
    KeyEvents events_;
    std::set<SDL_Keycode> held_;
    std::set<SDL_Keycode> swallowed_;
    std::vector<uint32_t> last_picture_;
};

std::string sdl_error(const char* what) {
    return std::string(what) + ": " + SDL_GetError();
}
}  // namespace

std::variant<std::unique_ptr<Display>, std::string>
open_sdl_display(const char* title, const std::filesystem::path& captures_folder) {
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
    // Sharp pixels: nearest-neighbour scaling.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          SCREEN_WIDTH * OPEN_SCALE, SCREEN_HEIGHT * OPEN_SCALE,
                                          SDL_WINDOW_RESIZABLE);
    if (window == nullptr) {
        std::string text = sdl_error("window");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return text;
    }
    // No vsync: the pacer decides when a frame is due, and a 75 Hz or 144 Hz monitor must not
    // speed up the game.
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
    if (renderer == nullptr) {
        std::string text = sdl_error("renderer");
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return text;
    }
    SDL_Texture* texture = nullptr;
    if (SDL_RenderSetLogicalSize(renderer, SCREEN_WIDTH, SCREEN_HEIGHT) != 0 ||
        SDL_RenderSetIntegerScale(renderer, SDL_TRUE) != 0 ||
        (texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                     SCREEN_WIDTH, SCREEN_HEIGHT)) == nullptr) {
        std::string text = sdl_error("renderer setup");
        SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return text;
    }
    return std::unique_ptr<Display>(
        std::make_unique<SdlDisplay>(window, renderer, texture, captures_folder));
}
