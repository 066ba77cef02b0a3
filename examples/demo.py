"""A tour of zuv: what the module is and what it offers."""

import _zuv as zuv


def main() -> None:
    print(f"zuv {zuv.__version__}: {zuv.__doc__}")
    print(f"JIT compiler: {zuv.has_jit}, OpenCL device: {zuv.has_opencl}")
    print("backends:", ", ".join(member.name for member in zuv.Backend))
    print("wants:", ", ".join(member.name for member in zuv.Want))
    options = zuv._Options()
    print(f"default options: backend {options.backend.name}, opt_level {options.opt_level.name}, "
          f"warm_points {options.warm_points}, lanes {options.lanes}")


if __name__ == "__main__":
    main()
