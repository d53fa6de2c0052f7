# Start-up with str methods and the math module in use.
import math

name = "vorn".upper()
root = math.sqrt(2.0)
