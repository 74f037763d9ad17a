// Orvi's portrait as base64 PNG text, written by tools/make_orvi_face.py: a picture
// made for this program. Regenerate it with that script rather than by hand.
#include "tui/orviface.h"

namespace tui {

// The text keeps its line feeds, which decodeOrviFace removes before decoding. A replacement
// picture has to suit the code that draws it: after cropping and reduction to 18 x 18 cells, the
// eyes must fall in rows 2 to 9 and columns 3 to 14 to be found. The tests also fix the decoded
// size at 254 x 231 and the exact cells of both eyes, so they change along with the picture.
std::string_view orviFacePicture() {
  // Static storage is required, since the returned view does not own the characters and must
  // outlive this call.
  static constexpr char kText[] =
      "iVBORw0KGgoAAAANSUhEUgAAAP4AAADnCAYAAAA+T+sCAAAFdklEQVR42u3dvXEUURCF0QkDA4NSEQ8mNnFgKQpsAiAESiEQBImI\n"
      "wsTRsrMz87r7nq+qbWm2dF6PpP3ZXiXFtXkIJPAlgS8JfEngSwJfEviSwJcEviTwJYEvCXxJ4EsCXxL4ksCXBL4k8CXwJYEvCXxJ\n"
      "4EsCXxL4ksCXBL4k8CWBLwl8SeBLAl8S+JLAlwS+JPAl8CWBLwl8Dezrt2cPAviaAPnsEfgaDNyBAL5AdxCAL9gdAuALdocA+FqH\n"
      "/eXXz9PHIQC+FoK/AvlVh4HAB74B9LMOAoEPfDPsRx4CAj8O/ATsRx0CAn80+MnYjzgEBD7wDgCB3xM98PsPAIEPvANA4NdFD/Q5\n"
      "B4DAB94BIPChh1/gX4ge1HUHgMC35W1/gW/L2/4CH3r4wRf08IOvm+iB63UACHzo4Rf40MMPPvTQww8+9NDDDz70Bn7woTfwgw+9\n"
      "gR986A384DeCD0kefvChN/CDD72BH3y/1xu/74Nv2xtbH3zoDfzgQ2/gBx98Az740Bv4wYfewA8++AZ88KE38IO/H74fbrMHP/i2\n"
      "vbH1wbftja0Pvm1vbH3wbXtj64Nv2/8z794/vTnTIHW71ulbf7Pt62Cfdgh0v1bwbftl6Dvif/Raq1zv5K2/2fb1EXQ6AKZdK/i2\n"
      "/XL01fFPvNapW3+z7Xuhr4p/8rWCDz74C6519fWC7za/DIQq+K+61pXXO/F2f7Pt+0KogD/lWsEHH/xF11pt64PvNn8ZhJUY0uF3\n"
      "xr/Z9uCDn7f1wQe/1bW63Q+Hn/zXfPDd7oMf9L978N3ugw8++OCDDz744A+Hn/aiHPBrw++If7PtwQc/b+uDDz744IMPvifwgA8+\n"
      "+OCDD74X6YAPPvRelhuHfgp+8L0RB/jgg++tt7z1Fvjgg+/NNsEH39trp729Nvjg+0CNwA/UAB98H6EV9hFa4IPvQzMDPzQTfPB9\n"
      "THbYx2SDD/6o+fjh6c3xGIEPPvgGfPDBN+AXQQ8++N6Jx8Y34Nv44BvwwQffgA8++OCDDz74xoAPvjHgg28M+OAb8MEH34APPvgG\n"
      "fPDBN+CDPw/+7x/fYQh73MEPxP/3B+7WgDn3cfdJOmHw/+cHzwEw/3EHPwj+nh8++Gc+7uCHwH/khw/+eY87+OCDDz74K+GfiR98\n"
      "8Ke8805r+FdvffDBn7TtwQcffPDB91d9f9UH3+/5/o/v//gjf79vDb/6E3mAnfe4T0EPvjHgu903JuE2vz38qVv/05fPN8f3bduD\n"
      "P3Djd0M0GT34bvdLQaqCqdP36jZ/CPz0rb8a1HT0E7c9+IPwX42r6vcFfjh8+KF3mz8cfsL/9O/Bdga61V/ftgc/9n/6e/A9CnDF\n"
      "17Ttwbf1D4J45XimHvi2ftAB4Jl64Nv6Yfg9Lx98Wz/oAPC8fPBt/aADwKvwwLf1gw4Ar8ID39YPOQS85v4VfFt/3sHgccja9qPh\n"
      "w2+gBx98A34KfPgN9KHw4TfQgw++AT8FPvwG+lD48BvowYcfevDhBx/85ygHcfDhhz4dfSx8+KFPRg8+/H6vBx9++KEHH35ooAcf\n"
      "fgM9+PAb6MGH30APPvwGevDhN9CDD7+BHvye+B0A9cFDDz780At8+KEHXwfgdwDUAA89+La/LS/wbX9bXuDDDz34cgAAD74Ox+8A\n"
      "OA489OA7AIAX+H3wOwDuAw89+A4A4AX+nANg+iFw72Mh8OMOgCmHwJ7rFvgOgIaHwN5rFPgOgEYHwaPXIvAdAMUPgyO/X4Gvgw+B\n"
      "qiPwFXIICHyFHAICXwEHgcDX4ANB4GvAQSHwJYEvCXxJ4EsCXxL4ksCXBL4k8CWBLwl8SeBLAl8S+JLAlwS+JPAl8CWBLwl8SeBL\n"
      "Al8S+JLAl1StP0xPtupnieIeAAAAAElFTkSuQmCC\n"
      ;
  // sizeof also counts the terminating null. It is left out because decodeOrviFace drops only
  // blanks and line ends, and would pass a null on to the base64 decoder.
  return {kText, sizeof kText - 1};
}

}  // namespace tui
